// Layout widths shared by the frame and the lists: compact at most 1024 px, mobile at most 640 px.
import { ref } from 'vue'

export const COMPACT_MAX = 1024
export const MOBILE_MAX = 640
export const isCompact = ref(false)
export const isMobile = ref(false)

function update() {
  const w = globalThis.innerWidth ?? 1280
  isCompact.value = w <= COMPACT_MAX
  isMobile.value = w <= MOBILE_MAX
}
if (typeof window !== 'undefined') {
  update()
  window.addEventListener('resize', update)
}
