// Mounting a screen or a component of the application the way main.js sets it up (session store,
// catalogues, component kit with its toasts, confirmations and tooltips, a router), in jsdom, with
// the toast area and the confirmation dialog beside it; and a stand-in node that answers the API
// client's calls from a table and records them.
import { defineComponent, h } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import PrimeVue from 'primevue/config'
import ToastService from 'primevue/toastservice'
import ConfirmationService from 'primevue/confirmationservice'
import Tooltip from 'primevue/tooltip'
import Toast from 'primevue/toast'
import ConfirmDialog from 'primevue/confirmdialog'
import { createAppI18n } from '@/i18n'
import * as client from '@/api/client'

// standInNode answers each call by the first route whose method and path (query included) match:
// routes is a list of [method, path or RegExp, answer], answer a body, or a function of the sent
// body and the URL giving a body or { status, body }. A call that no route answers gets 404.
// calls lists what was sent: { method, path, body }.
export function standInNode(routes) {
  const calls = []
  const fetch = async (url, init = {}) => {
    const path = url.replace(/^\/api\/v1/, '')
    const method = init.method || 'GET'
    const body = init.body === undefined ? undefined : JSON.parse(init.body)
    calls.push({ method, path, body })
    const hit = routes.find(([m, p]) => m === method && (p instanceof RegExp ? p.test(path) : p === path))
    let answer = hit ? hit[2] : { status: 404, body: { message: 'no route ' + method + ' ' + path } }
    if (typeof answer === 'function') answer = answer(body, path)
    const whole = answer && typeof answer === 'object' && 'status' in answer
    const status = whole ? answer.status : 200
    const text = JSON.stringify(whole ? answer.body : answer) ?? ''
    return { status, statusText: String(status), headers: { get: () => null }, text: async () => text }
  }
  return { fetch, calls, sent: (method, path) => calls.filter((c) => c.method === method && c.path === path) }
}

// mountWith mounts component with props in a page that also holds the toasts and the confirmation
// dialog, against the stand-in node, with the list layout wider than compact.
export async function mountWith(component, { props = {}, node } = {}) {
  window.innerWidth = 1280
  window.dispatchEvent(new Event('resize'))
  // jsdom has no media queries; the component kit's pickers listen to one for the orientation.
  window.matchMedia ??= (query) => ({
    matches: false,
    media: query,
    addEventListener() {},
    removeEventListener() {},
  })
  client.setFetch(node.fetch)
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:any(.*)*', component: { render: () => null } }],
  })
  await router.push('/')
  const Page = defineComponent({ render: () => [h(component, props), h(Toast), h(ConfirmDialog)] })
  const wrapper = mount(Page, {
    attachTo: document.body,
    global: {
      plugins: [createPinia(), createAppI18n(), router, PrimeVue, ToastService, ConfirmationService],
      directives: { tooltip: Tooltip },
    },
  })
  await settle()
  return wrapper
}

// settle lets the calls in flight answer and the page draw what they brought.
export async function settle() {
  for (let i = 0; i < 5; i++) await flushPromises()
}

// The page's text, with runs of white space folded.
export const pageText = () => document.body.textContent.replace(/\s+/g, ' ')

// button finds the button whose text or accessible name is label, anywhere on the page (drawers and
// dialogs are drawn at the end of the page).
export function button(label) {
  const all = [...document.body.querySelectorAll('button')]
  const b = all.find((x) => x.textContent.trim() === label || x.getAttribute('aria-label') === label)
  if (!b) throw new Error('no button ' + label)
  return b
}

// typeInto puts a value into an input as typed there; type does so into the input with the id.
export async function typeInto(el, value) {
  if (!el) throw new Error('no such field')
  el.value = value
  el.dispatchEvent(new Event('input', { bubbles: true }))
  await settle()
}
export async function type(id, value) {
  const el = document.getElementById(id)
  if (!el) throw new Error('no field #' + id)
  await typeInto(el, value)
}

export async function click(el) {
  el.dispatchEvent(new MouseEvent('click', { bubbles: true }))
  await settle()
}

export function cleanPage(wrapper) {
  wrapper?.unmount()
  document.body.innerHTML = ''
  client.setFetch((...args) => globalThis.fetch(...args))
}
