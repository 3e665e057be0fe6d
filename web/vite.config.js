// Build of the admin web application. The output (one page, content-hashed assets under
// /assets/, the two images) is embedded into vornd; nothing is fetched from elsewhere at run time.
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath, URL } from 'node:url'
import { readFileSync } from 'node:fs'

// brandMark serves the module "virtual:brand-mark": the brand mark image as a data address, so
// that the application draws it from its own code and never shows a broken image when the node
// stops answering (the file itself is still served for the page icon and for others).
function brandMark() {
  const id = 'virtual:brand-mark'
  const resolved = '\0' + id
  const file = fileURLToPath(new URL('./public/quorvelle-icon.png', import.meta.url))
  return {
    name: 'brand-mark',
    resolveId: (source) => (source === id ? resolved : null),
    load(source) {
      if (source !== resolved) return null
      this.addWatchFile(file)
      const uri = 'data:image/png;base64,' + readFileSync(file).toString('base64')
      return 'export default ' + JSON.stringify(uri)
    },
  }
}

export default defineConfig({
  plugins: [vue(), brandMark()],
  resolve: { alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) } },
  build: {
    target: 'es2020',
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        // The framework and the component kit's theme in chunks of their own, so that the start
        // page's scripts arrive side by side rather than as one large file.
        manualChunks(id) {
          if (/node_modules\/(@vue|vue|vue-router|pinia|vue-i18n|@intlify)\//.test(id)) return 'vue'
          if (/node_modules\/@primeuix\//.test(id)) return 'theme'
          return undefined
        },
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
    // Component tests draw into a document.
    environmentMatchGlobs: [['tests/unit/components/**', 'jsdom']],
  },
})
