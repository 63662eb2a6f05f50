# Test OpenLDAP server: a tiny Active-Directory-like directory on loopback (sourced by test-servers.sh).
#
# The Windows login binds as `username` + "@" + `domain_full`, a name only AD accepts as a bind name. slapd
# takes DNs only, so the service account lives in a second database whose suffix ends in "@corp.example":
# with `username` "cn=svc-xmla,o=svc" the bind name is the DN "cn=svc-xmla,o=svc@corp.example".
#
# Exports: QV_TEST_LDAP_URI, QV_TEST_LDAP_DOMAIN (corp.example), QV_TEST_LDAP_BASE, QV_TEST_LDAP_USER and
# QV_TEST_LDAP_PASSWORD (the service account as the settings name it), QV_TEST_LDAP_ROOT_DN and
# QV_TEST_LDAP_ROOT_PW (to change the directory from a test).

source "$(dirname "${BASH_SOURCE[0]}")/../server-helpers.sh"

_slapd_fixture_dir() { echo "$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tests/fixtures/ldap" && pwd)"; }

slapd_start() {
    local fixtures dir port rootpw svcpw try
    fixtures=$(_slapd_fixture_dir)
    dir="${QV_TEST_TMP:?}/ldap"
    mkdir -p "$dir/db" "$dir/svcdb" "$dir/run"
    cp "$fixtures/ad-min.schema" "$dir/"
    rootpw=$(slappasswd -s rootpw)
    svcpw=$(slappasswd -s svcpw)
    cat > "$dir/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include $dir/ad-min.schema
pidfile $dir/run/slapd.pid
argsfile $dir/run/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
access to attrs=userPassword by anonymous auth by * none
access to * by dn.exact="cn=svc-xmla,o=svc@corp.example" read by * none

database mdb
maxsize 104857600
suffix "o=svc@corp.example"
directory $dir/svcdb

database mdb
maxsize 104857600
suffix "dc=corp,dc=example"
rootdn "cn=admin,dc=corp,dc=example"
rootpw $rootpw
directory $dir/db
index objectClass,sAMAccountName,member,cn eq
CONF
    cat > "$dir/svc.ldif" <<LDIF
dn: o=svc@corp.example
objectClass: organization
o: svc@corp.example

dn: cn=svc-xmla,o=svc@corp.example
objectClass: inetOrgPerson
cn: svc-xmla
sn: svc
userPassword: $svcpw
LDIF
    slapadd -q -f "$dir/slapd.conf" -b "o=svc@corp.example" -l "$dir/svc.ldif" || return 1
    slapadd -q -f "$dir/slapd.conf" -b "dc=corp,dc=example" -l "$fixtures/data.ldif" || return 1
    chown -R openldap:openldap "$dir"
    for try in 1 2 3 4 5; do
        port=$(qv_free_port)
        if slapd -f "$dir/slapd.conf" -h "ldap://127.0.0.1:$port/" -u openldap -g openldap; then
            local i
            for i in $(seq 200); do
                ldapsearch -x -LLL -H "ldap://127.0.0.1:$port" -b "" -s base >/dev/null 2>&1 && break
                sleep 0.025
            done
            if ldapsearch -x -LLL -H "ldap://127.0.0.1:$port" -b "" -s base >/dev/null 2>&1; then
                export QV_TEST_LDAP_URI="ldap://127.0.0.1:$port"
                export QV_TEST_LDAP_DOMAIN="corp.example"
                export QV_TEST_LDAP_BASE="dc=corp,dc=example"
                export QV_TEST_LDAP_USER="cn=svc-xmla,o=svc"
                export QV_TEST_LDAP_PASSWORD="svcpw"
                export QV_TEST_LDAP_ROOT_DN="cn=admin,dc=corp,dc=example"
                export QV_TEST_LDAP_ROOT_PW="rootpw"
                return 0
            fi
            slapd_stop
        fi
    done
    echo "slapd: could not start on a free port" >&2
    return 1
}

slapd_stop() {
    local pidfile="${QV_TEST_TMP:?}/ldap/run/slapd.pid" pid
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
    rm -f "$pidfile"
}
