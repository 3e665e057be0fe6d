// The settings form: reading the settings document into flat fields and writing the one PATCH
// body back. Members the form does not show are left out of the body, so the node keeps them.
import { allowListFromText, allowListToText, splitList } from './lists'

const str = (v) => (v === undefined || v === null ? '' : String(v))
const num = (v, d) => (Number.isFinite(Number(v)) && v !== '' && v !== null && v !== undefined ? Number(v) : d)
const bool = (v, d) => (typeof v === 'boolean' ? v : d)

export function formFromConfig(c = {}) {
  const log = c.logCfg || {}
  const out = log.cfgToStdout || {}
  const file = log.cfgToFile || {}
  const sys = log.cfgToSyslog || {}
  const cors = c.corsCfg || {}
  const sec = c.secCfg || {}
  return {
    bindTo: str(c.bindTo),
    useHttps: bool(c.useHttps, false),
    useCSRF: bool(c.useCSRF, false),
    jwtLifeSpan: str(c.jwtLifeSpan),
    jwtSeqUpperBound: num(c.jwtSeqUpperBound, 1),
    detail: str(log.detail) || 'Info',
    to: str(log.to) || 'stdout',
    colorOutput: bool(out.colorOutput, false),
    directory: str(file.directory),
    encoding: str(file.encoding) || 'JSON',
    maxFileSize: str(file.maxFileSize) || '10 MB',
    maxFiles: num(file.maxFiles, 1000),
    gzipOnRotation: bool(file.gzipOnRotation, true),
    network: str(sys.network) || 'udp',
    address: str(sys.address),
    tag: str(sys.tag),
    marker: str(sys.marker),
    corsEnable: bool(cors.enable, false),
    origins: Array.isArray(cors.origins) ? cors.origins.join(',') : str(cors.origins),
    methods: Array.isArray(cors.methods) ? cors.methods.join(',') : str(cors.methods),
    requestHeaders: Array.isArray(cors.requestHeaders) ? cors.requestHeaders.join(',') : str(cors.requestHeaders),
    exposedHeaders: Array.isArray(cors.exposedHeaders) ? cors.exposedHeaders.join(',') : str(cors.exposedHeaders),
    maxAgeSeconds: num(cors.maxAgeSeconds, 0),
    secEnable: bool(sec.enable, false),
    frameOpts: str(sec.frameOpts),
    contentTypeOpts: str(sec.contentTypeOpts),
    xssProtection: str(sec.xssProtection),
    hstsMaxAge: num(sec.hstsMaxAge, 0),
    hstsIncludeSubDomains: bool(sec.hstsIncludeSubDomains, true),
    csp: str(sec.csp),
    trustedProxies: (Array.isArray(c.trustedProxies) ? c.trustedProxies : []).join('\n'),
    generalAllowList: allowListToText(c.generalAllowList),
    metricsAllowList: allowListToText(c.metricsAllowList),
    requireEncryption: bool(c.requireEncryption, false),
    reconnectDelayMsec: num(c.reconnectDelayMsec, 50),
    opLogKeepForDays: num(c.opLogKeepForDays, 0),
    opLogCleanEveryMin: num(c.opLogCleanEveryMin, 0),
  }
}

// Lists that the settings keep as lists of texts are sent the way they were loaded: a list
// stays a list, a text stays a text.
function listLike(loaded, text) {
  return Array.isArray(loaded) ? splitList(text) : String(text ?? '').trim()
}

export function patchFromForm(f, loaded = {}) {
  const cors = loaded.corsCfg || {}
  return {
    bindTo: f.bindTo.trim(),
    useHttps: f.useHttps,
    useCSRF: f.useCSRF,
    jwtLifeSpan: f.jwtLifeSpan.trim(),
    jwtSeqUpperBound: f.jwtSeqUpperBound,
    logCfg: {
      to: f.to,
      detail: f.detail,
      cfgToStdout: { colorOutput: f.colorOutput },
      cfgToFile: {
        directory: f.directory.trim(),
        encoding: f.encoding,
        maxFileSize: f.maxFileSize.trim(),
        maxFiles: f.maxFiles,
        gzipOnRotation: f.gzipOnRotation,
      },
      cfgToSyslog: { network: f.network, address: f.address.trim(), tag: f.tag.trim(), marker: f.marker.trim() },
    },
    corsCfg: {
      enable: f.corsEnable,
      origins: listLike(cors.origins, f.origins),
      methods: listLike(cors.methods, f.methods),
      requestHeaders: listLike(cors.requestHeaders, f.requestHeaders),
      exposedHeaders: listLike(cors.exposedHeaders, f.exposedHeaders),
      maxAgeSeconds: f.maxAgeSeconds,
    },
    secCfg: {
      enable: f.secEnable,
      frameOpts: f.frameOpts.trim(),
      contentTypeOpts: f.contentTypeOpts.trim(),
      xssProtection: f.xssProtection.trim(),
      hstsMaxAge: f.hstsMaxAge,
      hstsIncludeSubDomains: f.hstsIncludeSubDomains,
      csp: f.csp.trim(),
    },
    trustedProxies: splitList(f.trustedProxies),
    generalAllowList: allowListFromText(f.generalAllowList, loaded.generalAllowList),
    metricsAllowList: allowListFromText(f.metricsAllowList, loaded.metricsAllowList),
    requireEncryption: f.requireEncryption,
    reconnectDelayMsec: f.reconnectDelayMsec,
    opLogKeepForDays: f.opLogKeepForDays,
    opLogCleanEveryMin: f.opLogCleanEveryMin,
  }
}

// cspLacksUiNeeds: a policy that is not empty but lacks inline styles or data URI images.
export function cspLacksUiNeeds(csp) {
  const p = String(csp ?? '').trim()
  if (!p) return false
  const directive = (name) =>
    p
      .split(';')
      .map((d) => d.trim())
      .find((d) => d.toLowerCase().startsWith(name + ' ') || d.toLowerCase() === name)
  const style = directive('style-src')
  const img = directive('img-src')
  return !(style && style.includes("'unsafe-inline'")) || !(img && img.includes('data:'))
}
