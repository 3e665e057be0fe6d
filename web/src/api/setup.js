// The first-run calls under "/api/setup": whether set-up is still needed, the first administrator,
// and bringing the node up from an archive instead (its header first, then the restore).
import { setupApi, setupNeeded } from './client'

export default {
  needed: setupNeeded,
  firstAdmin: (body) => setupApi('POST', '/firstadmin', body),
  inspect: (contentBase64) => setupApi('POST', '/inspect', { contentBase64 }),
  restore: (body) => setupApi('POST', '/restore', body),
}
