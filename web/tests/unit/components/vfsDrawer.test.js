// The VFS editor drawer, drawn in a document against a stand-in node: a stored definition is
// filled in and saved back whole, a new one's identifier keeps only what will be stored and the
// save checks speak in their order before anything is sent, and a local folder that does not
// exist is made only once the administrator agrees.
import { afterEach, describe, expect, test } from 'vitest'
import { reactive } from 'vue'
import VfsDrawer from '@/views/VfsDrawer.vue'
import { button, cleanPage, click, mountWith, settle, standInNode, type } from './screen.js'

const STORED = {
  _id: 'data',
  name: 'Shared data',
  type: 'Disk',
  target: '/srv/data',
  encrypt: false,
  permissions: ['DirList', 'FileGet'],
  remoteEndpointIDs: ['head-a'],
  parallelLinks: 2,
}
const ENDPOINTS = [{ _id: 'head-a', dialAddr: 'a.example:443' }]

let wrapper
afterEach(() => cleanPage(wrapper))

// open mounts the drawer closed on the definition (null: a new one) and opens it, as the list does.
async function open(definition, routes = []) {
  const node = standInNode([...routes, ['GET', '/remendpoints?limit=1000', ENDPOINTS]])
  const saved = []
  const props = reactive({
    visible: false,
    definition,
    takenIds: ['data'],
    'onUpdate:visible': (v) => (props.visible = v),
    onSaved: (answer) => saved.push(answer),
  })
  wrapper = await mountWith(VfsDrawer, { props, node })
  props.visible = true
  await settle()
  return { node, props, saved }
}
const message = () => document.querySelector('.p-drawer .form-error')?.textContent ?? ''

describe('VFS editor drawer', () => {
  test('a stored definition is shown as stored and saved back whole with PUT', async () => {
    const { node, props, saved } = await open(STORED, [['PUT', /^\/vfsconfigs\/data/, (b) => ({ _id: 'data', ...b })]])
    expect(document.getElementById('vfs-id')).toBeNull()
    expect(document.getElementById('vfs-name').value).toBe('Shared data')
    expect(document.getElementById('vfs-path').value).toBe('/srv/data')
    await type('vfs-name', '  Team data ')
    await click(button('Save'))
    // A local folder is never made unasked: the first save asks the node to refuse a missing one.
    expect(node.calls.filter((c) => c.method === 'PUT')).toEqual([
      {
        method: 'PUT',
        path: '/vfsconfigs/data?createFolder=false',
        // The identifier is in the path, not in the body.
        body: { ...STORED, _id: undefined, name: 'Team data' },
      },
    ])
    expect(saved.map((a) => a.name)).toEqual(['Team data'])
    expect(props.visible).toBe(true) // the list closes it on "saved"
  })

  test('a new definition: the identifier keeps only what is stored, and the checks speak in order', async () => {
    const { node, saved } = await open(null)
    await type('vfs-id', 'My Data!_1-x')
    expect(document.getElementById('vfs-id').value).toBe('mydata_1-x')

    await click(button('Save'))
    expect(document.getElementById('vfs-name-error').textContent).toBe('Enter a name.')
    expect(document.getElementById('vfs-path-error')).not.toBeNull()

    await type('vfs-id', 'data')
    await type('vfs-name', 'Other')
    await type('vfs-path', '/srv/other')
    await click(button('Save'))
    expect(document.getElementById('vfs-id-error').textContent).toBe(
      'The identifier "data" is already in use: choose another one.',
    )

    await type('vfs-id', 'other')
    await click(button('Save'))
    expect(message()).toBe('Select at least one permission.')
    await click(button('Read only'))
    await click(button('Save'))
    expect(message()).toBe('Select at least one remote endpoint.')
    expect(node.calls.filter((c) => c.method !== 'GET')).toEqual([])
    expect(saved).toEqual([])
  })

  test('a missing local folder is made only when the administrator agrees', async () => {
    const missing = { status: 409, body: { message: 'the folder /srv/data does not exist' } }
    const { node, saved } = await open(STORED, [
      ['PUT', '/vfsconfigs/data?createFolder=false', missing],
      ['PUT', '/vfsconfigs/data', (b) => ({ _id: 'data', ...b })],
    ])
    await click(button('Save'))
    const question = document.querySelector('.p-confirmdialog')
    expect(question.textContent).toContain('The folder /srv/data does not exist on the node. Create it?')
    await click(document.querySelector('.p-confirmdialog-accept-button'))
    await settle()
    expect(node.calls.filter((c) => c.method === 'PUT').map((c) => c.path)).toEqual([
      '/vfsconfigs/data?createFolder=false',
      '/vfsconfigs/data',
    ])
    expect(saved).toHaveLength(1)
  })
})
