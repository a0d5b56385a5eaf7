# Namespaces, nftables, a VDE wire and openssl: PostgreSQL tests across hosts.
# ip and nsenter build the hosts, nft cuts their links, vde_switch and
# wirefilter delay one, openssl makes the throw-away CA.
packages iproute2 nftables vde2 openssl
