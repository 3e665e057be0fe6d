// The application's routes, one table: each screen's path, name and component, its title in the
// top bar (meta.title, a key under "titles"), whether it is public, and where the side navigation
// lists it (meta.nav: the group and the icon; lib/nav.js builds the menu from these, the groups
// and their entries in this order). A screen without meta.nav is reached from another one.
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
        meta: { title: 'dashboard', nav: { group: 'overview', icon: 'dashboard' } },
      },
      {
        path: 'vfs',
        name: 'vfs',
        component: () => import('@/views/VfsList.vue'),
        meta: { title: 'vfs', nav: { group: 'storage', icon: 'folder' } },
      },
      {
        path: 'endpoints',
        name: 'endpoints',
        component: () => import('@/views/EndpointsView.vue'),
        meta: { title: 'endpoints', nav: { group: 'storage', icon: 'globe' } },
      },
      {
        path: 'scripts',
        name: 'scripts',
        component: () => import('@/views/ScriptsView.vue'),
        meta: { title: 'scripts', nav: { group: 'automation', icon: 'code' } },
      },
      {
        path: 'event-handlers',
        name: 'eventHandlers',
        component: () => import('@/views/EventHandlersView.vue'),
        meta: { title: 'eventHandlers', nav: { group: 'automation', icon: 'bolt' } },
      },
      {
        path: 'configuration',
        name: 'configuration',
        component: () => import('@/views/ConfigView.vue'),
        meta: { title: 'configuration', nav: { group: 'system', icon: 'sliders' } },
      },
      {
        path: 'certificates',
        name: 'certificates',
        component: () => import('@/views/CertificatesView.vue'),
        meta: { title: 'certificates', nav: { group: 'system', icon: 'shield' } },
      },
      {
        path: 'operation-log',
        name: 'oplog',
        component: () => import('@/views/OpLogView.vue'),
        meta: { title: 'oplog', nav: { group: 'system', icon: 'list' } },
      },
      {
        path: 'backup',
        name: 'backup',
        component: () => import('@/views/BackupView.vue'),
        meta: { title: 'backup', nav: { group: 'system', icon: 'download' } },
      },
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
        meta: { title: 'updates', nav: { group: 'system', icon: 'refresh' } },
      },
      {
        path: 'administrators',
        name: 'admins',
        component: () => import('@/views/AdminsView.vue'),
        meta: { title: 'admins', nav: { group: 'access', icon: 'users' } },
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
