// The event handlers that run scripts on file-system events.
import { collection } from './resource'

export default collection('/eventhandlers')
