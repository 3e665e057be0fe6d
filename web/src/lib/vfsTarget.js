// The VFS editor's form and the definition's target and payload: assembly from the form and
// reading back from a stored definition, per back-end type.

export const VFS_TYPES = ['Disk', 'SFTP', 'S3', 'Azure', 'GCP']
export const ENCRYPTING_TYPES = ['Disk', 'S3', 'Azure', 'GCP']

// The secret members of each type's payload: left blank in the editor they keep the stored value.
const SECRET_FIELDS = ['password', 'privateKey', 'privateKeyPass', 'accessSecret', 'credentialsJson']

export function offersEncryption(type) {
  return ENCRYPTING_TYPES.includes(type)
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

const enc = encodeURIComponent
const trim = (v) => String(v ?? '').trim()
const num = (v, d) => {
  const n = Number(v)
  return v === '' || v === null || v === undefined || !Number.isFinite(n) ? d : n
}
const secret = (form, field) =>
  form[field] !== '' && form[field] !== undefined ? form[field] : (form.kept?.[field] ?? '')

// assembleTarget builds the target text; an empty host, bucket or container gives "".
export function assembleTarget(form) {
  switch (form.type) {
    case 'Disk':
      return trim(form.localPath)
    case 'SFTP': {
      const host = trim(form.host)
      if (!host) return ''
      const user = trim(form.username)
      const port = trim(form.port) === '' ? 22 : num(form.port, 22)
      let path = trim(form.remotePath)
      if (!path.startsWith('/')) path = '/' + path
      return `sftp://${user ? enc(user) + '@' : ''}${host}:${port}${path}`
    }
    case 'S3': {
      const bucket = trim(form.bucket)
      if (!bucket) return ''
      const q = []
      if (trim(form.region)) q.push('region=' + enc(trim(form.region)))
      if (trim(form.endpoint)) q.push('endpoint=' + enc(trim(form.endpoint)))
      if (form.insecure) q.push('insecure=true')
      return `s3://${bucket}${q.length ? '?' + q.join('&') : ''}`
    }
    case 'Azure': {
      const c = trim(form.bucket)
      return c ? `azblob://${c}` : ''
    }
    case 'GCP': {
      const b = trim(form.bucket)
      return b ? `gs://${b}` : ''
    }
    default:
      return ''
  }
}

// assemblePayload builds the payload object of the type (null for Disk).
export function assemblePayloadObject(form) {
  const up = num(form.uploadConcurrency, 3)
  const down = num(form.downloadConcurrency, 3)
  switch (form.type) {
    case 'SFTP':
      return {
        password: secret(form, 'password'),
        private_key: secret(form, 'privateKey'),
        private_key_pass: secret(form, 'privateKeyPass'),
        max_retries: num(form.maxRetries, 3),
        retry_interval: trim(form.retryInterval) || '1s',
      }
    case 'S3':
      return {
        access_key: trim(form.accessKey),
        access_secret: secret(form, 'accessSecret'),
        region: trim(form.region) || 'us-east-1',
        endpoint: trim(form.endpoint),
        insecure: !!form.insecure,
        legacy_path_style: !!form.pathStyle,
        upload_concurrency: up,
        download_concurrency: down,
      }
    case 'Azure': {
      const key = secret(form, 'password')
      return {
        account_name: trim(form.username),
        account_key: form.azureMethod === 'sas' ? '' : key,
        sas_token: form.azureMethod === 'sas' ? key : '',
        container_name: trim(form.bucket),
        endpoint: trim(form.endpoint),
        insecure: !!form.insecure,
        upload_concurrency: up,
        download_concurrency: down,
      }
    }
    case 'GCP':
      return {
        project_id: form.projectId ?? '',
        bucket_path: trim(form.remotePath),
        credentials_json: secret(form, 'credentialsJson'),
        upload_concurrency: up,
        download_concurrency: down,
      }
    default:
      return null
  }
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

// formFromDefinition reads a stored definition back into the editor's fields. Secrets go to
// `kept` (the fields stay blank and keep the stored value unless something is typed).
export function formFromDefinition(def) {
  const form = emptyForm(def?.type || 'Disk')
  const p = parsePayload(def?.targetPayload)
  const target = def?.target ?? ''
  switch (form.type) {
    case 'Disk':
      form.localPath = target
      break
    case 'SFTP': {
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
      break
    }
    case 'S3': {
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
      break
    }
    case 'Azure': {
      const u = parseUrl(target, 'azblob://')
      if (u) form.bucket = u.hostname
      form.username = p.account_name || ''
      form.endpoint = p.endpoint || ''
      form.insecure = !!p.insecure
      form.azureMethod = p.sas_token ? 'sas' : 'key'
      keep(form, 'password', p.sas_token || p.account_key)
      form.uploadConcurrency = num(p.upload_concurrency, 3)
      form.downloadConcurrency = num(p.download_concurrency, 3)
      break
    }
    case 'GCP': {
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
      break
    }
  }
  return form
}

// hasKept tells whether a secret field holds a stored value.
export function hasKept(form, field) {
  return !!form.kept?.[field]
}
export { SECRET_FIELDS }
