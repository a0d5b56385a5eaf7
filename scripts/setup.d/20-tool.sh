# CLI11, the lkup tool's argument parser.
# The build asks libc6's iconv for the tool's CP932 tables.
# The tool's tests make locales of their own from locales' sources and
# compare its messages with libc's translations (libc-l10n).
packages libcli11-dev locales libc-l10n
