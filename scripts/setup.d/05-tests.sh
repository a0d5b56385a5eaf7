# GoogleTest and GoogleMock, pkg-config, git and ca-certificates.
# The test suites are GoogleTest programs; the install-tree consumer tests
# use pkg-config as an application would.
packages libgtest-dev libgmock-dev googletest pkg-config git ca-certificates
