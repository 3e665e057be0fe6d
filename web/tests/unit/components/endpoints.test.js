// The remote endpoints screen, drawn in a document against a stand-in node: the list with its link
// state and use by VFS definitions, the search, a new endpoint (an identifier in use told before
// anything is sent, a refused save kept open with the node's reason) and a delete that names the
// definitions using the endpoint.
import { afterEach, describe, expect, test } from 'vitest'
import EndpointsView from '@/views/EndpointsView.vue'
import { button, cleanPage, click, mountWith, pageText, settle, standInNode, type, typeInto } from './screen.js'

const ENDPOINTS = [
  { _id: 'head-a', dialAddr: 'a.example:443', notes: '' },
  { _id: 'head-b', dialAddr: 'b.example:443', notes: 'backup site' },
]
const VFS = [
  { _id: 'v1', remoteEndpointIDs: ['head-a'] },
  { _id: 'v2', remoteEndpointIDs: ['head-a', 'head-b'] },
]
const DASHBOARD = {
  connections: [
    { link_up: true, vfs_name: 'v1', dial_addr: 'a.example:443' },
    { link_up: false, vfs_name: 'v2', dial_addr: 'a.example:443' },
  ],
}

function node(extra = []) {
  return standInNode([
    ...extra,
    ['GET', '/remendpoints?limit=1000', ENDPOINTS],
    ['GET', '/vfsconfigs?limit=1000', VFS],
    ['GET', '/dashboard', DASHBOARD],
  ])
}
// The rows of the list as the table shows them, cell by cell.
const rows = () =>
  [...document.querySelectorAll('table.dv-table tbody tr')].map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent.trim()),
  )

let wrapper
afterEach(() => cleanPage(wrapper))

describe('remote endpoints screen', () => {
  test('lists each endpoint with its link state, the definitions that use it and its notes; the search filters', async () => {
    wrapper = await mountWith(EndpointsView, { node: node() })
    expect(rows()).toEqual([
      ['Partial', 'head-a', 'a.example:443', '2', '-', ''],
      ['Not connected', 'head-b', 'b.example:443', '1', 'backup site', ''],
    ])
    await typeInto(document.querySelector('input[aria-label="Search endpoints"]'), 'BACKUP')
    expect(rows().map((r) => r[1])).toEqual(['head-b'])
  })

  test('a new endpoint: an identifier in use is told at its field, then a free one is stored and the list reloads', async () => {
    const n = node([['POST', '/remendpoints', (body) => ({ ...body })]])
    wrapper = await mountWith(EndpointsView, { node: n })
    await click(button('New endpoint'))
    await type('ep-id', 'head-a')
    await type('ep-dial', '  c.example:443  ')
    await click(button('Save'))
    expect(document.getElementById('ep-id-error').textContent).toBe(
      'The identifier "head-a" is already in use: choose another one.',
    )
    expect(document.getElementById('ep-id').getAttribute('aria-describedby')).toBe('ep-id-error')
    expect(n.sent('POST', '/remendpoints')).toEqual([])

    await type('ep-id', 'head-c')
    await click(button('Save'))
    expect(n.sent('POST', '/remendpoints').map((c) => c.body)).toEqual([
      { _id: 'head-c', dialAddr: 'c.example:443', notes: '' },
    ])
    expect(n.sent('GET', '/remendpoints?limit=1000')).toHaveLength(2)
    expect(document.getElementById('ep-id')).toBeNull()
    expect(pageText()).toContain('Endpoint saved.')
  })

  test('a save the node refuses keeps the drawer open with its message', async () => {
    const refuse = { status: 400, body: { message: 'could not save: dialAddr: missing port' } }
    const n = node([['PATCH', '/remendpoints/head-b', refuse]])
    wrapper = await mountWith(EndpointsView, { node: n })
    await click(document.querySelectorAll('button[aria-label="Edit"]')[1])
    expect(document.getElementById('ep-id')).toBeNull()
    expect(document.getElementById('ep-dial').value).toBe('b.example:443')
    await type('ep-notes', 'moved')
    await click(button('Save'))
    expect(n.sent('PATCH', '/remendpoints/head-b').map((c) => c.body)).toEqual([
      { dialAddr: 'b.example:443', notes: 'moved' },
    ])
    expect(document.querySelector('.p-drawer .form-error').textContent).toBe('could not save: dialAddr: missing port')
    expect(document.getElementById('ep-notes').value).toBe('moved')
  })

  test('deleting an endpoint that two definitions use asks with the count, and removes it once confirmed', async () => {
    const n = node([['DELETE', '/remendpoints/head-a', {}]])
    wrapper = await mountWith(EndpointsView, { node: n })
    await click(document.querySelectorAll('button[aria-label="Delete"]')[0])
    expect(document.querySelector('.p-confirmdialog').textContent).toContain(
      'This endpoint is used by 2 VFS configuration(s). Delete it anyway?',
    )
    expect(n.sent('DELETE', '/remendpoints/head-a')).toEqual([])
    await click(document.querySelector('.p-confirmdialog-accept-button'))
    await settle()
    expect(n.sent('DELETE', '/remendpoints/head-a')).toHaveLength(1)
    expect(pageText()).toContain('Endpoint deleted.')
  })
})
