# CLI11, the lkup tool's argument parser.
# The iconv the tool converts with comes with libc6.
packages libcli11-dev
