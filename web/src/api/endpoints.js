// The remote endpoints (heads) the node dials.
import { collection } from './resource'

export default collection('/remendpoints')
