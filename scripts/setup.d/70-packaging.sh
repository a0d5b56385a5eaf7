# debhelper, dpkg-dev and lintian, and what the package build needs.
# scripts/package builds the Debian packages (debian/control's
# Build-Depends: the compiler, CMake, LMDB, CLI11, libpq's headers, and
# GoogleTest for the package's own test run) and checks them with lintian.
# The packages' smoke test reads their manual pages with man-db.
packages debhelper dpkg-dev lintian build-essential cmake pkg-config liblmdb-dev libcli11-dev libpq-dev libgtest-dev libgmock-dev man-db
