# libpq and a PostgreSQL server: recmgr's second backend and its tests.
# pkg-config finds libpq; the tests start a throw-away server of their own.
packages libpq-dev pkg-config postgresql
