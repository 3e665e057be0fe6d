"""Reads a certificate and key made by the node and prints what a TLS peer would see of them.

Usage: check_cert.py CERT.pem KEY.pem — prints one JSON object: version, ca, path length, key
usages, extended key usages, DNS and IP names, validity, signature hash and whether the key's
public half is the certificate's.
"""
import datetime
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.x509.oid import ExtendedKeyUsageOID

cert = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), password=None)
bc = cert.extensions.get_extension_for_class(x509.BasicConstraints)
ku = cert.extensions.get_extension_for_class(x509.KeyUsage).value
eku = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
try:
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    dns = san.get_values_for_type(x509.DNSName)
    ips = [str(i) for i in san.get_values_for_type(x509.IPAddress)]
    emails = san.get_values_for_type(x509.RFC822Name)
    uris = san.get_values_for_type(x509.UniformResourceIdentifier)
except x509.ExtensionNotFound:
    dns, ips, emails, uris = [], [], [], []
pub = lambda k: k.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
print(json.dumps({
    "version": cert.version.name,
    "ca": bc.value.ca,
    "caCritical": bc.critical,
    "pathLen": bc.value.path_length,
    "digitalSignature": ku.digital_signature,
    "keyEncipherment": ku.key_encipherment,
    "eku": [o.dotted_string for o in eku],
    "serverAuthOnly": list(eku) == [ExtendedKeyUsageOID.SERVER_AUTH],
    "dns": dns,
    "ips": ips,
    "otherNames": len(emails) + len(uris),
    "notBefore": int(cert.not_valid_before.replace(tzinfo=datetime.timezone.utc).timestamp()),
    "notAfter": int(cert.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp()),
    "hash": cert.signature_hash_algorithm.name if cert.signature_hash_algorithm else None,
    "keyMatches": pub(key.public_key()) == pub(cert.public_key()),
    "serialBits": cert.serial_number.bit_length(),
    "subject": cert.subject.rfc4514_string(),
}, sort_keys=True))
