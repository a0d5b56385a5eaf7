# recmgr's PostgreSQL backend: the client library, and the server that the
# tests start a throw-away instance of.
. "$(dirname "$0")/lib.sh"
apt_install libpq-dev postgresql
