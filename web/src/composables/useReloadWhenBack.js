// useReloadWhenBack loads a screen's data again each time the node answers after it stopped
// answering, for as long as the screen is shown.
import { onBeforeUnmount, onMounted } from 'vue'
import { whenBack } from '@/lib/connection'

export function useReloadWhenBack(load) {
  let stop = null
  onMounted(() => (stop = whenBack(load)))
  onBeforeUnmount(() => stop?.())
}
