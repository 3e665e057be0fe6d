// Shared pieces of the browser tests: the web server under test on loopback, Debian's headless
// Chromium driven by playwright-core, and small page helpers.
import { spawn, execFileSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { cpus, loadavg } from 'node:os'
import { createInterface } from 'node:readline'
import { before, after } from 'node:test'
import { chromium } from 'playwright-core'

export const CHROMIUM = process.env.VORN_CHROMIUM || '/usr/bin/chromium'
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

// skipReason: why the browser tests cannot run here when the developer opted out of missing peers
// with VORN_SKIP_PEERS=1; otherwise a missing piece is a failure.
export function skipReason() {
  const missing = []
  if (!existsSync(CHROMIUM)) missing.push('chromium (' + CHROMIUM + ')')
  if (!process.env.VORN_WEB_LAUNCHER || !existsSync(process.env.VORN_WEB_LAUNCHER))
    missing.push('the web server launcher (VORN_WEB_LAUNCHER)')
  if (!missing.length) return ''
  const why = 'missing ' + missing.join(' and ')
  if (process.env.VORN_SKIP_PEERS !== '1') throw new Error(why)
  return why
}

// startServer starts the node over a fresh configuration folder (args seed it, see
// tests/web/web_launcher.cpp) and gives its address. restart stops the node and starts it again
// over the same folder, and gives the address it then answers on (https when it serves TLS);
// halt stops it and resume starts it again (same folder, same port), for a look at the
// application while no node answers.
export async function startServer(args = []) {
  const child = spawn(process.env.VORN_WEB_LAUNCHER, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })
  const info = {}
  // The answers awaited from the launcher, by the name of the line that brings them.
  const waiting = new Map()
  await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error('the launcher ended with ' + code)))
    lines.on('line', (l) => {
      const eq = l.indexOf('=')
      const [k, v] = [l.slice(0, eq), l.slice(eq + 1)]
      info[k] = v
      const w = waiting.get(k)
      if (w) {
        waiting.delete(k)
        w(v)
      }
      if (info.port && info.config) resolve()
    })
  })
  // ask sends a command that starts the node and gives the address it then answers on.
  const ask = (command, answer) =>
    new Promise((resolve, reject) => {
      waiting.set(answer, (scheme) => {
        if (scheme === 'http' || scheme === 'https') resolve(`${scheme}://127.0.0.1:${info.port}`)
        else reject(new Error('the node did not start again: ' + scheme))
      })
      child.stdin.write(command + '\n')
    })
  return {
    url: `http://127.0.0.1:${info.port}`,
    config: info.config,
    // Every line the launcher printed, by name (the peers it started among them).
    info,
    setupCode: () => readFileSync(info.config + '/setup-code', 'utf8').trim(),
    restart: () => ask('restart', 'restarted'),
    halt: () =>
      new Promise((resolve, reject) => {
        waiting.set('stopped', (v) => (v === 'ok' ? resolve() : reject(new Error('the node did not stop cleanly'))))
        child.stdin.write('stop\n')
      }),
    resume: () => ask('start', 'started'),
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve()
        child.once('exit', resolve)
        child.stdin.end()
        setTimeout(() => child.kill('SIGKILL'), scaled(10000)).unref()
      }),
  }
}

// slowdown: how many times longer than on a quiet machine a wait may take here, from 1 to 10, as
// the C++ tests reckon it: the one-minute load average per processor when it is above 1, and at
// least VORN_TEST_SLOWDOWN when that is set. scaled stretches a timeout in milliseconds by it.
export function slowdown() {
  let f = 1
  const v = Number.parseFloat(process.env.VORN_TEST_SLOWDOWN || '')
  if (Number.isFinite(v) && v > f) f = v
  const n = cpus().length
  if (n > 0) f = Math.max(f, loadavg()[0] / n)
  return Math.min(f, 10)
}
export const scaled = (ms) => Math.round(ms * slowdown())

// launchBrowser starts Chromium; every context made from it (newPage makes one too) waits for an
// element or a navigation a minute on a quiet machine and longer under load, instead of the
// library's 30 s.
export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true })
  const newContext = browser.newContext.bind(browser)
  browser.newContext = async (options) => {
    const ctx = await newContext(options)
    ctx.setDefaultTimeout(scaled(60000))
    ctx.setDefaultNavigationTimeout(scaled(60000))
    return ctx
  }
  return browser
}

// totp gives the current one-time code of a base32 secret.
export function totp(secret) {
  return execFileSync('oathtool', ['--totp', '-b', secret], { encoding: 'utf8' }).trim()
}

// nextStepCode waits for the next 30-second step and gives its code, so that a code is never
// used twice (the node accepts each step once per account).
export async function freshCode(secret, used) {
  for (;;) {
    const c = totp(secret)
    if (!used.has(c)) {
      used.add(c)
      return c
    }
    await new Promise((r) => setTimeout(r, 1000))
  }
}

export async function signIn(page, base, user, password) {
  await page.goto(base + '/login')
  await page.locator('#login-username').fill(user)
  await page.locator('#login-password').fill(password)
  await page.getByRole('button', { name: 'Sign in' }).click()
}

// api calls the REST API with a bearer token, for checks and seeds beside the browser.
export async function api(base, token, method, path, body) {
  const res = await fetch(base + '/api/v1' + path, {
    method,
    headers: {
      Authorization: 'Bearer ' + token,
      ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}),
    },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  })
  const text = await res.text()
  let parsed
  try {
    parsed = text ? JSON.parse(text) : undefined
  } catch {
    parsed = text
  }
  return { status: res.status, body: parsed }
}
export async function loginToken(base, user, password) {
  const res = await fetch(base + '/api/v1/login', {
    headers: { Authorization: 'Basic ' + Buffer.from(user + ':' + password).toString('base64') },
  })
  return (await res.json()).token
}

// withShots runs a test body and, when it fails, saves a screenshot of every open page under
// the system temporary folder for the failure report.
export async function withShots(browser, name, body) {
  try {
    await body()
  } catch (e) {
    let i = 0
    for (const ctx of browser.contexts())
      for (const p of ctx.pages()) await p.screenshot({ path: `/tmp/vorn-web-${name}-${i++}.png` }).catch(() => {})
    throw e
  }
}

// dialogShown waits until a dialog that was just opened has finished showing. The dialog moves the
// focus into itself when its opening animation ends, so keys typed before that can land on its
// close button instead of the field they were meant for.
export async function dialogShown(page) {
  await page.waitForFunction(() => {
    const d = document.querySelector('[role="dialog"]')
    return d !== null && d.contains(document.activeElement)
  })
}

// toast waits until a notice with the text is shown.
// toast waits for a toast with the text that no earlier call has waited for. The toast it finds is
// marked as seen: a toast of an earlier save can still show when the same text is awaited after the
// next save, and that must not count as the next save's answer.
export async function toast(page, text) {
  const fresh = page.locator('.p-toast-message:not([data-e2e-seen])', { hasText: text }).first()
  await fresh.waitFor()
  await fresh.evaluate((el) => el.setAttribute('data-e2e-seen', ''))
}

// firstAdmin sets a fresh node (as startServer gives it) up through the REST API, with the
// set-up code the node wrote to its configuration folder.
export async function firstAdmin(server, user, password) {
  const res = await fetch(server.url + '/api/setup/firstadmin', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({
      _id: user,
      email: '',
      password: { version: 'Plain', payload: password },
      status: 'Enabled',
      picture: { kind: 'BuiltIn', idIfBuiltIn: 1 },
      authenticatorType: 'NoAuthenticator',
      setupCode: server.setupCode(),
    }),
  })
  if (res.status !== 200) throw new Error('set-up answered ' + res.status + ': ' + (await res.text()))
}

// signedIn opens a new browser context signed in as the user, on the dashboard.
export async function signedIn(browser, base, user, password) {
  const ctx = await browser.newContext({ acceptDownloads: true })
  const page = await ctx.newPage()
  await signIn(page, base, user, password)
  await page.waitForURL(base + '/')
  return { ctx, page }
}

// missingRoutes names the REST routes (GET paths under /api/v1) that this build does not serve
// yet (they answer 501), so that a test of their screens can say why it does not run.
export async function missingRoutes(base, token, paths) {
  const missing = []
  for (const p of paths) if ((await api(base, token, 'GET', p)).status === 501) missing.push(p)
  return missing.length ? 'this build does not serve ' + missing.join(', ') + ' yet' : ''
}

// The administrator that useNode sets the node up with.
export const USER = 'admin'
export const PASS = 'correct horse battery'

// The node, the browser, the administrator's token and the routes the build does not serve yet of
// the test file that called useNode: live bindings, set once its before hook has run (each test
// file runs in a process of its own).
export let node = null
export let browser = null
export let token = ''
export let missing = ''

// useNode is the prologue of a browser test file: before its tests, a node over a fresh
// configuration folder (args as for startServer) set up with the administrator USER (unless admin
// is false), Chromium, that administrator's token, and in `missing` the reason the file's screens
// cannot be tested when this build does not serve some of routes (GET paths under /api/v1); after
// them, the browser and the node stop. It gives the file's `skip` (see skipReason).
export function useNode({ args = [], admin = true, routes = [] } = {}) {
  const skip = skipReason() || false
  before(async () => {
    if (skip) return
    node = await startServer(args)
    if (admin) await firstAdmin(node, USER, PASS)
    browser = await launchBrowser()
    if (admin) token = await loginToken(node.url, USER, PASS)
    if (routes.length) missing = await missingRoutes(node.url, token, routes)
  })
  after(async () => {
    await browser?.close()
    await node?.stop()
  })
  return skip
}

// signedInHere opens a new browser context signed in as USER on the node of useNode, on the
// dashboard.
export const signedInHere = () => signedIn(browser, node.url, USER, PASS)
