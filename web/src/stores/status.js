// The last dashboard answer, shared by the dashboard, VFS and endpoint screens.
import { defineStore } from 'pinia'
import system from '@/api/system'
import { connectionsOf } from '@/lib/status'

export const useStatusStore = defineStore('status', {
  state: () => ({
    connections: [],
    config: null,
    identityError: '',
    backendFailedCount: 0,
    opLogFailedCount: 0,
    opLogError: '',
    configFolder: null,
    handlersMissingScript: [],
    httpsFallback: '',
    loaded: false,
  }),
  actions: {
    async load() {
      const d = await system.dashboard()
      this.connections = connectionsOf(d)
      this.config = d?.config ?? null
      this.identityError = typeof d?.identityError === 'string' ? d.identityError : ''
      this.backendFailedCount = Number(d?.backendFailedCount) || 0
      this.opLogFailedCount = Number(d?.opLogFailedCount) || 0
      this.opLogError = typeof d?.opLogError === 'string' ? d.opLogError : ''
      this.configFolder = d?.configFolder && typeof d.configFolder === 'object' ? d.configFolder : null
      this.handlersMissingScript = Array.isArray(d?.handlersMissingScript) ? d.handlersMissingScript : []
      this.httpsFallback = typeof d?.httpsFallback === 'string' ? d.httpsFallback : ''
      this.loaded = true
      return d
    },
  },
})
