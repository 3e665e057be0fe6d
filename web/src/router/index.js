// Routes in history mode, the guard that sends visitors without a token to the set-up or the
// sign-in screen, and the question before a screen with unsaved changes is left.
import { createRouter, createWebHistory } from 'vue-router'
import { useAuthStore } from '@/stores/auth'
import { confirmLeave, dropDraftsUnlessAt } from '@/lib/unsaved'
import { failedRoute, setOnBack } from '@/lib/connection'
import { routes } from './routes'

// guard decides a navigation: true to enter, or the route to go to instead.
export async function guard(to, auth) {
  if (to.meta?.public) return true
  if (!auth.isAuthenticated) {
    if (await auth.ensureSetupStatus()) return { name: 'setup' }
    return { name: 'login', query: { redirect: to.fullPath } }
  }
  await auth.bootstrap()
  return true
}

export const router = createRouter({ history: createWebHistory(), routes })
router.beforeEach(async (to, from) => {
  // Another screen replaces this one (a query change keeps it): ask while a form holds changes.
  if (from.matched.length && to.path !== from.path && !(await confirmLeave())) return false
  return guard(to, useAuthStore())
})
// A screen whose code could not be fetched (the node did not answer) is loaded again, from the
// start, once the node answers.
router.onError((error, to) => {
  if (/dynamically imported module|module script failed|Failed to fetch/i.test(String(error?.message)))
    failedRoute(to.fullPath)
})
setOnBack((path) => {
  if (path) window.location.assign(router.resolve(path).href)
})
// Form content kept through a sign-in is for the screen it came from; landing elsewhere drops it.
router.afterEach((to, from, failure) => {
  if (!failure && !to.meta?.public) dropDraftsUnlessAt(to.path)
})
