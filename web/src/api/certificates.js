// The web server's TLS certificates, stored or generated self-signed by the node.
import { api } from './client'
import { collection } from './resource'

export default {
  ...collection('/certificates'),
  selfSigned: (body) => api('POST', '/certificates/selfsigned', body),
}
