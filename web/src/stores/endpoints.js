// The remote endpoints, loaded once and reloaded on request.
import { defineStore } from 'pinia'
import endpoints from '@/api/endpoints'

export const useEndpointsStore = defineStore('endpoints', {
  state: () => ({ list: [], loaded: false, capped: false }),
  actions: {
    async load() {
      const l = await endpoints.list()
      this.list = Array.isArray(l) ? l : []
      this.capped = !!l?.capped
      this.loaded = true
    },
    async ensureLoaded() {
      if (!this.loaded) await this.load().catch(() => {})
    },
  },
})
