// The VFS editor's back ends: one entry per type with the editor's fields, the assembly of the
// definition's target and payload from them, and their reading back from a stored definition.
// Adding a back end to the editor is one more entry of BACKENDS.

const enc = encodeURIComponent
const trim = (v) => String(v ?? '').trim()
const num = (v, d) => {
  const n = Number(v)
  return v === '' || v === null || v === undefined || !Number.isFinite(n) ? d : n
}
const secret = (form, field) =>
  form[field] !== '' && form[field] !== undefined ? form[field] : (form.kept?.[field] ?? '')

// parseTarget reads scheme://[user[:password]@]host[/path][?query] as the node does, without
// changing the letter case of the host: the user name and path decoded, the password and the
// query values as written (so a withheld secret goes back as it came), the query in its order.
function parseTarget(target, scheme) {
  const t = String(target ?? '').trim()
  if (t.slice(0, scheme.length).toLowerCase() !== scheme) return null
  let rest = t.slice(scheme.length)
  const hash = rest.indexOf('#')
  if (hash >= 0) rest = rest.slice(0, hash)
  const q = rest.indexOf('?')
  const query = []
  if (q >= 0) {
    for (const part of rest.slice(q + 1).split('&')) {
      if (!part) continue
      const eq = part.indexOf('=')
      query.push(eq < 0 ? [part, ''] : [part.slice(0, eq), part.slice(eq + 1)])
    }
    rest = rest.slice(0, q)
  }
  const slash = rest.indexOf('/')
  const authority = slash < 0 ? rest : rest.slice(0, slash)
  const rawPath = slash < 0 ? '' : rest.slice(slash)
  const at = authority.lastIndexOf('@')
  let user = null
  let password = null
  let host = authority
  if (at >= 0) {
    const info = authority.slice(0, at)
    host = authority.slice(at + 1)
    const colon = info.indexOf(':')
    user = colon < 0 ? info : info.slice(0, colon)
    if (colon >= 0) password = info.slice(colon + 1)
  }
  const dec = (v) => {
    try {
      return decodeURIComponent(v)
    } catch {
      return v
    }
  }
  const queryValue = (key) => {
    const e = query.find(([k]) => k === key)
    return e ? dec(e[1].replace(/\+/g, ' ')) : ''
  }
  return { user: user === null ? null : dec(user), password, host, path: dec(rawPath), query, queryValue }
}

// The query members of a target that the editor has no field for, kept as written.
const otherQuery = (u, managed) => (u ? u.query.filter(([k]) => !managed.includes(k)) : [])
const queryText = (pairs) => (pairs.length ? '?' + pairs.map(([k, v]) => `${k}=${v}`).join('&') : '')
// A folder below the bucket or container: shown without its leading "/", written with one.
const encPath = (p) => {
  const clean = trim(p).replace(/^\/+/, '')
  return clean ? '/' + clean.split('/').map(enc).join('/') : ''
}
const readPath = (u) => (u && u.path && u.path !== '/' ? u.path.replace(/^\/+/, '') : '')

function keep(form, field, value) {
  if (value) form.kept[field] = value
}

// Field rows of the editor: kind "text", "number", "check", "radio" (one choice of `options`) or
// "secret" (a stored value is kept while the field is blank); `grid` puts rows side by side.
const text = (id, key, label, extra = {}) => ({ kind: 'text', id, key, label, ...extra })
const check = (id, key, label) => ({ kind: 'check', id, key, label })
const secretField = (id, key, label, extra = {}) => ({ kind: 'secret', id, key, label, ...extra })
const bucket = text('vfs-bucket', 'bucket', 'vfs.bucket')
const endpoint = text('vfs-endpoint', 'endpoint', 'vfs.endpoint')
const remotePath = text('vfs-rpath', 'remotePath', 'vfs.remotePath')
const user = text('vfs-user', 'username', 'vfs.username', { autocomplete: 'off' })
const password = secretField('vfs-password', 'password', 'vfs.password')

// Each entry: `encrypts` (the editor offers encryption at rest), `hostFolder` (the target is a
// folder of the node, which the node may be asked to make), `connection` and `credentials` (the
// field rows), `secretKeys` (the payload members masked where the payload is shown), `target`
// (the target text; "" while the host, bucket or container is empty), `payload` (the payload
// object, or null) and `read` (the fields from a stored target and payload object).
export const BACKENDS = {
  Disk: {
    encrypts: true,
    // The local folder is encrypted with the definition's pass phrase; the cloud back ends take
    // their key from the payload's "encryption_pass".
    passPhrase: true,
    hostFolder: true,
    connection: [text('vfs-path', 'localPath', 'vfs.localPath')],
    credentials: [],
    secretKeys: [],
    target: (form) => trim(form.localPath),
    payload: () => null,
    read(form, target) {
      form.localPath = target
    },
  },
  SFTP: {
    encrypts: false,
    hostFolder: false,
    connection: [
      {
        grid: [
          text('vfs-host', 'host', 'vfs.host'),
          { kind: 'number', id: 'vfs-port', key: 'port', label: 'vfs.port', min: 1, max: 65535 },
        ],
      },
      remotePath,
      text('vfs-hostkey', 'hostKeyFingerprint', 'vfs.hostKey', { autocomplete: 'off', hint: 'vfs.hostKeyHint' }),
    ],
    credentials: [
      user,
      password,
      secretField('vfs-key', 'privateKey', 'vfs.privateKey', { multiline: true }),
      secretField('vfs-keypass', 'privateKeyPass', 'vfs.privateKeyPass'),
    ],
    secretKeys: ['password', 'private_key', 'private_key_pass'],
    target(form) {
      const host = trim(form.host)
      if (!host) return ''
      const u = trim(form.username)
      const port = trim(form.port) === '' ? 22 : num(form.port, 22)
      let path = trim(form.remotePath)
      if (!path.startsWith('/')) path = '/' + path
      const pass = form.targetPassword ? ':' + form.targetPassword : ''
      const q = []
      const fp = trim(form.hostKeyFingerprint)
      if (fp) q.push(['hostKeyFingerprint', enc(fp)])
      q.push(...(form.targetQuery ?? []))
      return `sftp://${u || pass ? enc(u) + pass + '@' : ''}${host}:${port}${path}${queryText(q)}`
    },
    payload: (form) => ({
      password: secret(form, 'password'),
      private_key: secret(form, 'privateKey'),
      private_key_pass: secret(form, 'privateKeyPass'),
      max_retries: num(form.maxRetries, 3),
      retry_interval: trim(form.retryInterval) || '1s',
    }),
    read(form, target, p) {
      const u = parseTarget(target, 'sftp://')
      if (u) {
        const hp = /^(\[[^\]]*\]|[^:]*)(?::(\d*))?$/.exec(u.host) ?? [u.host, u.host, '']
        form.host = hp[1]
        form.port = hp[2] ? Number(hp[2]) : 22
        form.remotePath = u.path === '/' ? '' : u.path
        form.username = u.user ?? ''
        if (u.password !== null) form.targetPassword = u.password
        form.hostKeyFingerprint = u.queryValue('hostKeyFingerprint')
        form.targetQuery = otherQuery(u, ['hostKeyFingerprint'])
      }
      if (!form.username) form.username = p.username || p.user || ''
      keep(form, 'password', p.password)
      keep(form, 'privateKey', p.private_key)
      keep(form, 'privateKeyPass', p.private_key_pass)
      form.maxRetries = num(p.max_retries, 3)
      form.retryInterval = p.retry_interval || '1s'
    },
  },
  S3: {
    encrypts: true,
    hostFolder: false,
    connection: [
      { grid: [bucket, text('vfs-region', 'region', 'vfs.region')] },
      remotePath,
      endpoint,
      check('vfs-pathstyle', 'pathStyle', 'vfs.pathStyle'),
      check('vfs-insecure', 'insecure', 'vfs.insecure'),
    ],
    credentials: [
      text('vfs-akey', 'accessKey', 'vfs.accessKey', { autocomplete: 'off' }),
      secretField('vfs-asecret', 'accessSecret', 'vfs.accessSecret'),
    ],
    secretKeys: ['access_secret', 'encryption_pass'],
    target(form) {
      const b = trim(form.bucket)
      if (!b) return ''
      const q = []
      if (trim(form.region)) q.push(['region', enc(trim(form.region))])
      if (trim(form.endpoint)) q.push(['endpoint', enc(trim(form.endpoint))])
      if (form.insecure) q.push(['insecure', 'true'])
      q.push(...(form.targetQuery ?? []))
      const name = form.targetHost ? `${b}@${form.targetHost}` : b
      return `s3://${name}${encPath(form.remotePath)}${queryText(q)}`
    },
    payload: (form) => ({
      access_key: trim(form.accessKey),
      access_secret: secret(form, 'accessSecret'),
      region: trim(form.region) || 'us-east-1',
      endpoint: trim(form.endpoint),
      insecure: !!form.insecure,
      legacy_path_style: !!form.pathStyle,
      upload_concurrency: num(form.uploadConcurrency, 3),
      download_concurrency: num(form.downloadConcurrency, 3),
    }),
    read(form, target, p) {
      const u = parseTarget(target, 's3://')
      if (u) {
        // "bucket@host" names the bucket and the endpoint's host; a host alone is the bucket.
        if (u.user !== null) {
          form.bucket = u.user
          form.targetHost = u.host
        } else form.bucket = u.host
        form.remotePath = readPath(u)
        form.region = u.queryValue('region') || 'us-east-1'
        form.endpoint = u.queryValue('endpoint')
        form.insecure = u.queryValue('insecure') === 'true'
        form.targetQuery = otherQuery(u, ['region', 'endpoint', 'insecure'])
      }
      if (p.region) form.region = p.region
      if (p.endpoint) form.endpoint = p.endpoint
      form.insecure = !!p.insecure
      form.pathStyle = !!p.legacy_path_style
      form.accessKey = p.access_key || ''
      keep(form, 'accessSecret', p.access_secret)
      form.uploadConcurrency = num(p.upload_concurrency, 3)
      form.downloadConcurrency = num(p.download_concurrency, 3)
    },
  },
  Azure: {
    encrypts: true,
    hostFolder: false,
    connection: [
      bucket,
      remotePath,
      endpoint,
      {
        kind: 'radio',
        key: 'azureMethod',
        options: [
          { id: 'vfs-az-key', value: 'key', label: 'vfs.accountKey' },
          { id: 'vfs-az-sas', value: 'sas', label: 'vfs.sasToken' },
        ],
      },
    ],
    credentials: [user, password],
    secretKeys: ['account_key', 'sas_token', 'encryption_pass'],
    target(form) {
      const c = trim(form.bucket)
      if (!c) return ''
      const name = form.targetHost ? `${c}@${form.targetHost}` : c
      return `azblob://${name}${encPath(form.remotePath)}${queryText(form.targetQuery ?? [])}`
    },
    payload(form) {
      const key = secret(form, 'password')
      return {
        account_name: trim(form.username),
        account_key: form.azureMethod === 'sas' ? '' : key,
        sas_token: form.azureMethod === 'sas' ? key : '',
        container_name: trim(form.bucket),
        endpoint: trim(form.endpoint),
        insecure: !!form.insecure,
        upload_concurrency: num(form.uploadConcurrency, 3),
        download_concurrency: num(form.downloadConcurrency, 3),
      }
    },
    read(form, target, p) {
      const u = parseTarget(target, 'azblob://')
      if (u) {
        if (u.user !== null) {
          form.bucket = u.user
          form.targetHost = u.host
        } else form.bucket = u.host
        form.remotePath = readPath(u)
        form.targetQuery = otherQuery(u, [])
      }
      form.username = p.account_name || ''
      form.endpoint = p.endpoint || ''
      form.insecure = !!p.insecure
      form.azureMethod = p.sas_token ? 'sas' : 'key'
      keep(form, 'password', p.sas_token || p.account_key)
      form.uploadConcurrency = num(p.upload_concurrency, 3)
      form.downloadConcurrency = num(p.download_concurrency, 3)
    },
  },
  GCP: {
    encrypts: true,
    hostFolder: false,
    connection: [bucket, remotePath],
    credentials: [secretField('vfs-json', 'credentialsJson', 'vfs.password', { multiline: true })],
    secretKeys: ['credentials_json', 'encryption_pass'],
    target(form) {
      const b = trim(form.bucket)
      return b ? `gs://${b}${encPath(form.remotePath)}${queryText(form.targetQuery ?? [])}` : ''
    },
    payload: (form) => ({
      project_id: form.projectId ?? '',
      bucket_path: trim(form.remotePath),
      credentials_json: secret(form, 'credentialsJson'),
      upload_concurrency: num(form.uploadConcurrency, 3),
      download_concurrency: num(form.downloadConcurrency, 3),
    }),
    // The back end takes the target's bucket and path over the payload's: the editor shows the same.
    read(form, target, p) {
      const u = parseTarget(target, 'gs://')
      if (u) {
        form.bucket = u.host
        form.remotePath = readPath(u)
        form.targetQuery = otherQuery(u, [])
      }
      if (p.project_id) form.projectId = p.project_id
      if (!form.bucket && p.bucket_name) form.bucket = p.bucket_name
      if (!form.remotePath && p.bucket_path) form.remotePath = p.bucket_path
      keep(form, 'credentialsJson', p.credentials_json)
      form.uploadConcurrency = num(p.upload_concurrency, 3)
      form.downloadConcurrency = num(p.download_concurrency, 3)
    },
  },
}

// A type the editor does not know (the node refuses to store one) has no fields and no target.
const UNKNOWN = {
  encrypts: false,
  hostFolder: false,
  connection: [],
  credentials: [],
  secretKeys: [],
  target: () => '',
  payload: () => null,
  read() {},
}

export function backendOf(type) {
  return Object.hasOwn(BACKENDS, type) ? BACKENDS[type] : UNKNOWN
}

export const VFS_TYPES = Object.keys(BACKENDS)

// fieldsOf gives a row's fields: the row itself, or the fields of a grid.
export const fieldsOf = (row) => row.grid ?? [row]

// The secret fields of every type: left blank in the editor they keep the stored value.
const SECRET_FIELDS = [
  ...new Set(
    Object.values(BACKENDS).flatMap((b) =>
      b.credentials
        .flatMap(fieldsOf)
        .filter((f) => f.kind === 'secret')
        .map((f) => f.key),
    ),
  ),
]

// maskPayload shows a payload text with every secret member's value replaced by dots.
const SECRET_KEYS = [...new Set(Object.values(BACKENDS).flatMap((b) => b.secretKeys))]
const SECRET_PATTERN = new RegExp(`"(${SECRET_KEYS.join('|')})":"[^"]+"`, 'g')
export function maskPayload(payload) {
  return String(payload ?? '').replace(SECRET_PATTERN, '"$1":"••••"')
}

export function offersEncryption(type) {
  return backendOf(type).encrypts
}

// emptyForm gives the editor's fields with the defaults of a new definition.
export function emptyForm(type = 'Disk') {
  return {
    type,
    localPath: '',
    host: '',
    port: 22,
    remotePath: '',
    username: '',
    password: '',
    privateKey: '',
    privateKeyPass: '',
    maxRetries: 3,
    retryInterval: '1s',
    bucket: '',
    region: 'us-east-1',
    endpoint: '',
    insecure: false,
    pathStyle: false,
    accessKey: '',
    accessSecret: '',
    azureMethod: 'key',
    projectId: '',
    credentialsJson: '',
    uploadConcurrency: 3,
    downloadConcurrency: 3,
    hostKeyFingerprint: '',
    // Parts of a stored target the editor has no field for, kept as written: the password of
    // the user part, the host of "bucket@host", the other query members.
    targetPassword: '',
    targetHost: '',
    targetQuery: [],
    // Stored secrets, kept when the matching field is left blank.
    kept: {},
    // The stored definition's target and payload (null for a new one): members of the payload
    // the editor does not know are kept, and what is saved unchanged goes back as it came.
    stored: null,
  }
}

// assembleTarget builds the target text; an empty host, bucket or container gives "". A target
// the editor assembles as it read it is the stored text itself.
export function assembleTarget(form) {
  const t = backendOf(form.type).target(form)
  return t && form.stored && t === form.stored.assembledTarget ? form.stored.target : t
}

// assemblePayloadObject builds the payload object of the type (null for Disk): the stored payload's
// members with the editor's own put over them (a stored member whose name differs from one of
// them only in letter case, which the back ends read as the same, gives way), then extra (the key
// of a new encrypted definition).
export function assemblePayloadObject(form, extra = {}) {
  const own = backendOf(form.type).payload(form)
  if (!own) return null
  const set = { ...own, ...extra }
  const names = new Set(Object.keys(set).map((k) => k.toLowerCase()))
  const out = {}
  for (const [k, v] of Object.entries(form.stored?.payloadObject ?? {}))
    if (Object.hasOwn(set, k) || !names.has(k.toLowerCase())) out[k] = v
  return Object.assign(out, set)
}

// assemblePayload gives the payload text; one the editor assembles as it read it is the stored
// text itself, byte for byte.
export function assemblePayload(form, extra = {}) {
  const p = assemblePayloadObject(form, extra)
  if (!p) return ''
  const text = JSON.stringify(p)
  return form.stored && text === form.stored.assembledPayload ? form.stored.payload : text
}

function parsePayload(text) {
  if (!text) return {}
  try {
    const v = JSON.parse(text)
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {}
  } catch {
    return {}
  }
}

// formFromDefinition reads a stored definition back into the editor's fields. Secrets go to
// `kept` (the fields stay blank and keep the stored value unless something is typed).
export function formFromDefinition(def) {
  const form = emptyForm(def?.type || 'Disk')
  const payloadObject = parsePayload(def?.targetPayload)
  backendOf(form.type).read(form, def?.target ?? '', payloadObject)
  const b = backendOf(form.type)
  const own = b.payload(form)
  form.stored = {
    target: def?.target ?? '',
    payload: def?.targetPayload ?? '',
    payloadObject,
    assembledTarget: b.target(form),
    assembledPayload: own ? JSON.stringify(assemblePayloadObject({ ...form, stored: { payloadObject } })) : null,
  }
  return form
}

// encryptedAtRest tells whether the back end of a definition stores its data encrypted: the local
// folder by the definition's "encrypt", the cloud back ends by a key in the payload's
// "encryption_pass" (withheld in answers, but present), SFTP never.
export function encryptedAtRest(def) {
  const b = backendOf(def?.type)
  if (!b.encrypts) return false
  if (b.passPhrase) return !!def.encrypt
  return Object.entries(parsePayload(def?.targetPayload)).some(
    ([k, v]) => k.toLowerCase() === 'encryption_pass' && typeof v === 'string' && v !== '',
  )
}

// encryptionPayload: the payload members that carry the key of a new encrypted definition (none
// for a type encrypted by the definition's pass phrase).
export function encryptionPayload(type, passphrase) {
  const b = backendOf(type)
  return b.encrypts && !b.passPhrase && passphrase ? { encryption_pass: passphrase } : {}
}

// encryptsWithPassPhrase: the type's back end is encrypted by the definition's pass phrase.
export const encryptsWithPassPhrase = (type) => !!backendOf(type).passPhrase

// hasKept tells whether a secret field holds a stored value.
export function hasKept(form, field) {
  return !!form.kept?.[field]
}
export { SECRET_FIELDS }
