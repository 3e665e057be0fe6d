// Routes in history mode, the guard that sends visitors without a token to the set-up or the
// sign-in screen, and the question before a screen with unsaved changes is left.
import { createRouter, createWebHistory } from 'vue-router'
import { useAuthStore } from '@/stores/auth'
import { confirmLeave, dropDraftsUnlessAt } from '@/lib/unsaved'
import { failedRoute, setOnBack } from '@/lib/connection'

export const routes = [
  {
    path: '/login',
    name: 'login',
    component: () => import('@/views/LoginView.vue'),
    meta: { public: true, title: 'login' },
  },
  {
    path: '/setup',
    name: 'setup',
    component: () => import('@/views/SetupView.vue'),
    meta: { public: true, title: 'setup' },
  },
  {
    path: '/',
    component: () => import('@/components/VornShell.vue'),
    children: [
      {
        path: '',
        name: 'dashboard',
        component: () => import('@/views/DashboardView.vue'),
        meta: { title: 'dashboard' },
      },
      { path: 'vfs', name: 'vfs', component: () => import('@/views/VfsList.vue'), meta: { title: 'vfs' } },
      {
        path: 'endpoints',
        name: 'endpoints',
        component: () => import('@/views/EndpointsView.vue'),
        meta: { title: 'endpoints' },
      },
      {
        path: 'scripts',
        name: 'scripts',
        component: () => import('@/views/ScriptsView.vue'),
        meta: { title: 'scripts' },
      },
      {
        path: 'event-handlers',
        name: 'eventHandlers',
        component: () => import('@/views/EventHandlersView.vue'),
        meta: { title: 'eventHandlers' },
      },
      {
        path: 'configuration',
        name: 'configuration',
        component: () => import('@/views/ConfigView.vue'),
        meta: { title: 'configuration' },
      },
      {
        path: 'certificates',
        name: 'certificates',
        component: () => import('@/views/CertificatesView.vue'),
        meta: { title: 'certificates' },
      },
      {
        path: 'operation-log',
        name: 'oplog',
        component: () => import('@/views/OpLogView.vue'),
        meta: { title: 'oplog' },
      },
      { path: 'backup', name: 'backup', component: () => import('@/views/BackupView.vue'), meta: { title: 'backup' } },
      {
        path: 'move-node',
        name: 'moveNode',
        component: () => import('@/views/MoveNodeView.vue'),
        meta: { title: 'moveNode' },
      },
      {
        path: 'updates',
        name: 'updates',
        component: () => import('@/views/UpdatesView.vue'),
        meta: { title: 'updates' },
      },
      {
        path: 'administrators',
        name: 'admins',
        component: () => import('@/views/AdminsView.vue'),
        meta: { title: 'admins' },
      },
      {
        path: 'profile',
        name: 'profile',
        component: () => import('@/views/ProfileView.vue'),
        meta: { title: 'profile' },
      },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: { name: 'dashboard' } },
]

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
