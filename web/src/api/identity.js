// The node's identity: its state, a brand new one, handing it to another machine in a sealed file
// (which the node keeps until told that the file was saved), and taking one on.
import { api } from './client'

export default {
  status: () => api('GET', '/identity/status'),
  generate: () => api('POST', '/identity/generate', {}),
  transfer: (passphrase, expiresInHours) => api('POST', '/identity/transfer', { passphrase, expiresInHours }),
  // pendingTransfer fetches the file of a hand-over whose answer was lost; confirmTransfer tells
  // the node that the file is saved here, so that it may forget it.
  pendingTransfer: () => api('GET', '/identity/transfer'),
  confirmTransfer: () => api('DELETE', '/identity/transfer'),
  accept: (contentBase64, passphrase) => api('POST', '/identity/accept', { contentBase64, passphrase }),
}
