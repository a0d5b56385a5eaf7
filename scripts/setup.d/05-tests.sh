# GoogleTest and GoogleMock, pkg-config, git, ca-certificates and
# bash-completion.
# The test suites are GoogleTest programs; the install-tree consumer tests
# use pkg-config as an application would; the test of the tool's bash
# completion uses bash-completion's helpers.
packages libgtest-dev libgmock-dev googletest pkg-config git ca-certificates bash-completion
