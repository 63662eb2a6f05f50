# Helpers shared by the test server scripts in scripts/servers/ (each sources this file).

# A port on 127.0.0.1 that nothing listens on right now.
qv_free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Whether a server could bind 0.0.0.0:$1 now, as Quorvan does (address reuse on): false while any program
# listens on that port, on any address.
qv_port_bindable() {
    /usr/bin/python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("0.0.0.0", int(sys.argv[1])))
except OSError:
    sys.exit(1)
' "$1"
}

# A throw-away CA and a server certificate for 127.0.0.1/localhost signed by it, in directory $1
# (ca.pem, server.pem, server.key).
qv_make_test_tls() {
    local d="$1"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quorvan test CA" \
        -keyout "$d/ca.key" -out "$d/ca.pem" > /dev/null 2>&1 &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$d/server.key" -out "$d/server.csr" \
        > /dev/null 2>&1 &&
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$d/server.ext" &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
        -extfile "$d/server.ext" -out "$d/server.pem" > /dev/null 2>&1
}
