// The stored event-handler scripts.
import { collection } from './resource'

export default collection('/scripts')
