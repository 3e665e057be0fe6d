// The session's own calls beside the sign-in: swapping the token for the next one of its chain.
import { api } from './client'

export default {
  refresh: () => api('GET', '/jwt/refresh'),
}
