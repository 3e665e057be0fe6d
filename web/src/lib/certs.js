// Certificate status from its end date.
const DAY = 24 * 3600 * 1000

// certStatus: "Unknown" without a date, "Expired" when past, "Expiring soon" below 30 days, else "Valid".
export function certStatus(validUntil, now = Date.now()) {
  if (!validUntil) return 'Unknown'
  const end = new Date(validUntil).getTime()
  if (Number.isNaN(end)) return 'Unknown'
  if (end <= now) return 'Expired'
  if (end - now < 30 * DAY) return 'Expiring soon'
  return 'Valid'
}
// stillValid: no end date, or one in the future.
export function stillValid(c, now = Date.now()) {
  if (!c?.validUntil) return true
  const end = new Date(c.validUntil).getTime()
  return Number.isNaN(end) ? true : end > now
}

// keyAlgorithmOid: the content bytes, in hex, of the public-key algorithm of the first certificate in a
// PEM text ("2b6570" for Ed25519), or '' when it cannot be read. The DER walk goes Certificate →
// TBSCertificate → (version) serial, signature, issuer, validity, subject → SubjectPublicKeyInfo →
// AlgorithmIdentifier → OID.
export function keyAlgorithmOid(pem) {
  const m = /-----BEGIN CERTIFICATE-----([\s\S]*?)-----END CERTIFICATE-----/.exec(String(pem ?? ''))
  if (!m) return ''
  let der
  try {
    der = Uint8Array.from(atob(m[1].replace(/\s+/g, '')), (ch) => ch.charCodeAt(0))
  } catch {
    return ''
  }
  // tlv reads the element at a position: its tag and where its content starts and ends.
  const tlv = (at, limit) => {
    if (at + 2 > limit) return null
    let len = der[at + 1]
    let start = at + 2
    if (len & 0x80) {
      const n = len & 0x7f
      if (n < 1 || n > 4 || start + n > limit) return null
      len = 0
      for (let i = 0; i < n; i++) len = len * 256 + der[start + i]
      start += n
    }
    return start + len > limit ? null : { tag: der[at], start, end: start + len }
  }
  const cert = tlv(0, der.length)
  const tbs = cert && cert.tag === 0x30 ? tlv(cert.start, cert.end) : null
  if (!tbs || tbs.tag !== 0x30) return ''
  let el = tlv(tbs.start, tbs.end)
  if (el && el.tag === 0xa0) el = tlv(el.end, tbs.end) // the explicit version
  for (let i = 0; el && i < 5; i++) el = tlv(el.end, tbs.end) // serial, signature, issuer, validity, subject
  const alg = el && el.tag === 0x30 ? tlv(el.start, el.end) : null
  const oid = alg && alg.tag === 0x30 ? tlv(alg.start, alg.end) : null
  if (!oid || oid.tag !== 0x06) return ''
  return Array.from(der.slice(oid.start, oid.end), (b) => b.toString(16).padStart(2, '0')).join('')
}

// Ed25519 and Ed448 keys: no browser accepts them in an HTTPS server certificate, so the node
// does not serve them.
const REFUSED_BY_BROWSERS = new Set(['2b6570', '2b6571'])

// servesHttps: the stored certificate can be the node's HTTPS certificate (one whose key cannot
// be read is given the benefit of the doubt).
export function servesHttps(c) {
  return !REFUSED_BY_BROWSERS.has(keyAlgorithmOid(c?.cert))
}
