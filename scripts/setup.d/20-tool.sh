# CLI11, the lkup tool's argument parser.
# The iconv the tool converts with comes with libc6.
# The tool's tests make locales of their own from locales' sources and
# compare its messages with libc's translations (libc-l10n).
packages libcli11-dev locales libc-l10n
