// The node's administrators.
import { collection } from './resource'

export default collection('/admins')
