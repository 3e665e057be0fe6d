#!/bin/sh
# Makes the certificates of the chain-check tests in folder $1 with the openssl command:
# ca (root), leaf (signed by ca), inter (an intermediate CA signed by ca), deep (signed by inter),
# expired (signed by ca, validity in the past), other (a self-signed CA outside the pool).
set -e
cd "$1"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 -subj /CN=test-ca
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem -days 30 -subj /CN=other-ca
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n' > ca.ext
for n in leaf inter deep expired; do
  q openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n
done
q openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 30
q openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out inter.pem -days 30 -extfile ca.ext
q openssl x509 -req -in deep.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out deep.pem -days 30
# An expired certificate needs explicit dates, which only "openssl ca" takes.
mkdir -p db && : > db/index && echo 01 > db/serial
cat > ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = db/index
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
q openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200102000000Z -notext
for n in leaf deep expired; do openssl x509 -in $n.pem -outform DER -out $n.der; done
