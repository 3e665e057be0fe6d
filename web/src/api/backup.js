// Sealed configuration archives: writing one, reading its header, and restoring it in two steps
// (a preview that gives a confirmation token, then the import that presents it).
import { api } from './client'

export default {
  exportArchive: (body) => api('POST', '/backup/export', body),
  // inspect reads an archive's or an identity file's header; no pass phrase is needed for it.
  inspect: (contentBase64) => api('POST', '/backup/inspect', { contentBase64 }),
  preview: (body) => api('POST', '/backup/preview', body),
  importArchive: (body) => api('POST', '/backup/import', body),
}
