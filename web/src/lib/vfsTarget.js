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

function parseUrl(target, scheme) {
  const t = String(target ?? '')
  if (!t.startsWith(scheme)) return null
  try {
    return new URL(t.replace(scheme, 'http://'))
  } catch {
    return null
  }
}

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
      return `sftp://${u ? enc(u) + '@' : ''}${host}:${port}${path}`
    },
    payload: (form) => ({
      password: secret(form, 'password'),
      private_key: secret(form, 'privateKey'),
      private_key_pass: secret(form, 'privateKeyPass'),
      max_retries: num(form.maxRetries, 3),
      retry_interval: trim(form.retryInterval) || '1s',
    }),
    read(form, target, p) {
      const u = parseUrl(target, 'sftp://')
      if (u) {
        form.host = u.hostname
        form.port = u.port ? Number(u.port) : 22
        const path = decodeURIComponent(u.pathname)
        form.remotePath = path === '/' ? '' : path
        form.username = decodeURIComponent(u.username)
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
      endpoint,
      check('vfs-pathstyle', 'pathStyle', 'vfs.pathStyle'),
      check('vfs-insecure', 'insecure', 'vfs.insecure'),
    ],
    credentials: [
      text('vfs-akey', 'accessKey', 'vfs.accessKey', { autocomplete: 'off' }),
      secretField('vfs-asecret', 'accessSecret', 'vfs.accessSecret'),
    ],
    secretKeys: ['access_secret'],
    target(form) {
      const b = trim(form.bucket)
      if (!b) return ''
      const q = []
      if (trim(form.region)) q.push('region=' + enc(trim(form.region)))
      if (trim(form.endpoint)) q.push('endpoint=' + enc(trim(form.endpoint)))
      if (form.insecure) q.push('insecure=true')
      return `s3://${b}${q.length ? '?' + q.join('&') : ''}`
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
      const u = parseUrl(target, 's3://')
      if (u) {
        form.bucket = u.hostname || decodeURIComponent(u.pathname.replace(/^\//, ''))
        form.region = u.searchParams.get('region') || 'us-east-1'
        form.endpoint = u.searchParams.get('endpoint') || ''
        form.insecure = u.searchParams.get('insecure') === 'true'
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
    secretKeys: ['account_key', 'sas_token'],
    target(form) {
      const c = trim(form.bucket)
      return c ? `azblob://${c}` : ''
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
      const u = parseUrl(target, 'azblob://')
      if (u) form.bucket = u.hostname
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
    secretKeys: ['credentials_json'],
    target(form) {
      const b = trim(form.bucket)
      return b ? `gs://${b}` : ''
    },
    payload: (form) => ({
      project_id: form.projectId ?? '',
      bucket_path: trim(form.remotePath),
      credentials_json: secret(form, 'credentialsJson'),
      upload_concurrency: num(form.uploadConcurrency, 3),
      download_concurrency: num(form.downloadConcurrency, 3),
    }),
    read(form, target, p) {
      const u = parseUrl(target, 'gs://')
      if (u) {
        form.bucket = u.hostname
        form.remotePath = decodeURIComponent(u.pathname.replace(/^\//, ''))
      }
      if (p.project_id) form.projectId = p.project_id
      if (p.bucket_name) form.bucket = p.bucket_name
      if (p.bucket_path) form.remotePath = p.bucket_path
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
    // Stored secrets, kept when the matching field is left blank.
    kept: {},
  }
}

// assembleTarget builds the target text; an empty host, bucket or container gives "".
export function assembleTarget(form) {
  return backendOf(form.type).target(form)
}

// assemblePayloadObject builds the payload object of the type (null for Disk).
export function assemblePayloadObject(form) {
  return backendOf(form.type).payload(form)
}

export function assemblePayload(form) {
  const p = assemblePayloadObject(form)
  return p ? JSON.stringify(p) : ''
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
  backendOf(form.type).read(form, def?.target ?? '', parsePayload(def?.targetPayload))
  return form
}

// hasKept tells whether a secret field holds a stored value.
export function hasKept(form, field) {
  return !!form.kept?.[field]
}
export { SECRET_FIELDS }
