// Pure functions of the screens: preset names, display formats, lists, the palette, time windows
// and the language choice.
import { describe, expect, test } from 'vitest'
import { PERMISSION_CODES, PRESETS, presetName } from '../../src/lib/perms.js'
import { formatDuration, formatSize } from '../../src/lib/format.js'
import {
  allowListFromText,
  allowListToText,
  filterRows,
  pageCount,
  pageOf,
  sortRows,
  splitList,
} from '../../src/lib/lists.js'
import { NAV_GROUPS, filterPalette, initials, isCurrent, navGroups } from '../../src/lib/nav.js'
import { fieldErrors, passphraseProblem, windowOk } from '../../src/lib/forms.js'
import { chooseLocale } from '../../src/i18n/locales.js'

test.each([
  [[...PERMISSION_CODES].reverse(), 'Full access'],
  [[...PRESETS.readWrite.codes].reverse(), 'Read and write'],
  [['FileGet', 'DirList'], 'Read only'],
  [['FilePut', 'DirMake', 'DirList'], 'Upload only'],
  [['DirList', 'FileGet', 'FileGet'], 'Read only'],
  [[], 'No access'],
  [['DirList'], 'Custom'],
  [[...PRESETS.readWrite.codes, 'Symlink'], 'Custom'],
])('permissions %j are "%s"', (codes, want) => {
  expect(presetName(codes)).toBe(want)
})

test.each([
  [0, '0 B'],
  [-5, '0 B'],
  [1023, '1023 B'],
  [1024, '1.0 KB'],
  [1536, '1.5 KB'],
  [5 * 1024 ** 2, '5.0 MB'],
  [1024 ** 6, '1024.0 PB'],
])('size %d is %s', (n, want) => expect(formatSize(n)).toBe(want))

test.each([
  [0, '0 ms'],
  [-1, '0 ms'],
  [999, '0 us'],
  [1500, '1 us'],
  [999999, '999 us'],
  [1e6, '1.0 ms'],
  [12345678, '12.3 ms'],
  [999.9e6, '999.9 ms'],
  [1e9, '1.00 s'],
  [61.237e9, '61.24 s'],
])('duration %d ns is %s', (n, want) => expect(formatDuration(n)).toBe(want))

describe('lists', () => {
  test('split at line breaks and commas, trimmed, empty pieces dropped', () => {
    expect(splitList(' 10.0.0.0/8 ,\n\n192.168.1.1\r\n, ,a')).toEqual(['10.0.0.0/8', '192.168.1.1', 'a'])
    expect(splitList('')).toEqual([])
  })
  test('an allow-list entry kept in the text keeps its notes; a new one has none', () => {
    const loaded = [{ ipOrNetwork: '10.0.0.0/8', notes: 'office' }, { ipOrNetwork: '1.2.3.4' }]
    expect(allowListToText(loaded)).toBe('10.0.0.0/8\n1.2.3.4')
    expect(allowListFromText('10.0.0.0/8\n5.6.7.8', loaded)).toEqual([
      { ipOrNetwork: '10.0.0.0/8', notes: 'office' },
      { ipOrNetwork: '5.6.7.8' },
    ])
  })
  test('search is a case-insensitive substring of the named fields', () => {
    const rows = [
      { _id: 'Alpha', notes: 'x' },
      { _id: 'b', notes: 'has ALPHA' },
      { _id: 'c', dial: 'alpha' },
    ]
    expect(filterRows(rows, 'alp', ['_id', 'notes']).map((r) => r._id)).toEqual(['Alpha', 'b'])
  })
})

describe('frame', () => {
  const entries = Array.from({ length: 20 }, (_, i) => ({ label: 'Page ' + i, hint: 'Pages', path: '/p' + i }))
  test('the palette shows at most 12 entries and matches label or hint', () => {
    expect(filterPalette(entries, '')).toHaveLength(12)
    expect(filterPalette(entries, 'PAGES')).toHaveLength(12)
    expect(filterPalette(entries, 'page 1').map((e) => e.path)).toEqual([
      '/p1',
      '/p10',
      '/p11',
      '/p12',
      '/p13',
      '/p14',
      '/p15',
      '/p16',
      '/p17',
      '/p18',
      '/p19',
    ])
    expect(filterPalette(entries, 'nothing')).toEqual([])
  })
  test.each([
    ['/', '/', true],
    ['/vfs', '/', false],
    ['/vfs', '/vfs', true],
    ['/vfs/x', '/vfs', true],
    ['/vfsx', '/vfs', false],
  ])('%s is current for %s: %s', (path, entry, want) => expect(isCurrent(path, entry)).toBe(want))
  // The menu comes from the routes' meta: its groups and entries, in this order, are the frame's.
  test('the side navigation is built from the routes', () => {
    const shown = NAV_GROUPS.map((g) => [g.key, g.items.map((it) => [it.key, it.path, it.icon])])
    expect(shown).toEqual([
      ['overview', [['dashboard', '/', 'dashboard']]],
      [
        'storage',
        [
          ['vfs', '/vfs', 'folder'],
          ['endpoints', '/endpoints', 'globe'],
        ],
      ],
      [
        'automation',
        [
          ['scripts', '/scripts', 'code'],
          ['eventHandlers', '/event-handlers', 'bolt'],
        ],
      ],
      [
        'system',
        [
          ['configuration', '/configuration', 'sliders'],
          ['certificates', '/certificates', 'shield'],
          ['oplog', '/operation-log', 'list'],
          ['backup', '/backup', 'download'],
          ['updates', '/updates', 'refresh'],
        ],
      ],
      ['access', [['admins', '/administrators', 'users']]],
    ])
    // A route gets its entry from its own meta alone, below a parent at any depth.
    const table = [
      { path: '/x', meta: { nav: { group: 'g', icon: 'i' } }, name: 'x' },
      { path: '/', children: [{ path: 'a', children: [{ path: 'b', name: 'b', meta: { nav: { group: 'h' } } }] }] },
    ]
    expect(navGroups(table)).toEqual([
      { key: 'g', items: [{ key: 'x', path: '/x', icon: 'i' }] },
      { key: 'h', items: [{ key: 'b', path: '/a/b', icon: undefined }] },
    ])
  })
  test('initials', () => {
    expect([initials('admin'), initials('x'), initials(''), initials(undefined)]).toEqual(['AD', 'X', '?', '?'])
  })
  test.each([
    ['de', 'fr-FR', 'de'],
    ['xx', 'ja-JP', 'ja'],
    [null, 'pt-BR', 'en'],
    [null, undefined, 'en'],
  ])('stored %s and browser %s choose %s', (stored, browser, want) => expect(chooseLocale(stored, browser)).toBe(want))
})

test.each([
  ['', '', true],
  ['01:00', '05:00', true],
  ['23:59', '00:00', true],
  ['24:00', '05:00', false],
  ['01:00', '', false],
  ['1:00', '05:00', false],
  ['01:60', '05:00', false],
])('window %j to %j accepted: %s', (a, b, want) => expect(windowOk(a, b)).toBe(want))

test('pass phrases count characters, not bytes', () => {
  expect(passphraseProblem('abcdefghijk')).toBe('errors.passphraseShort')
  expect(passphraseProblem('abcdefghijkl')).toBe('')
  expect(passphraseProblem('ääääääääääää')).toBe('')
  expect(passphraseProblem('abcdefghijkl', 'abcdefghijkm')).toBe('errors.passphraseMismatch')
})

test('the reasons of refused fields come from the "errors" of a failed answer, nothing else', () => {
  const refused = { body: { message: 'could not save: bindTo: x', type: 'error', errors: { bindTo: 'x', a: '' } } }
  expect(fieldErrors(refused)).toEqual({ bindTo: 'x' })
  for (const e of [undefined, new Error('network'), { body: 'text' }, { body: { errors: ['x'] } }])
    expect(fieldErrors(e)).toEqual({})
})

describe('sorting and paging a list', () => {
  const rows = [
    { _id: 'disk-10', n: 3, on: true },
    { _id: 'Disk-2', n: 10 },
    { _id: 'disk-1', n: 3, on: false },
    { _id: '', n: 1 },
  ]
  const ids = (list) => list.map((r) => r._id)
  test.each([
    ['text in natural order, case aside, missing last', { field: '_id' }, 'asc', ['disk-1', 'Disk-2', 'disk-10', '']],
    ['descending, missing still last', { field: '_id' }, 'desc', ['disk-10', 'Disk-2', 'disk-1', '']],
    ['numbers by value, equal ones in their order', { field: 'n' }, 'asc', ['', 'disk-10', 'disk-1', 'Disk-2']],
    ['by what the column shows', { field: 'x', sort: (r) => -r.n }, 'asc', ['Disk-2', 'disk-10', 'disk-1', '']],
    ['no column: as listed', undefined, 'asc', ['disk-10', 'Disk-2', 'disk-1', '']],
  ])('%s', (_, column, dir, want) => {
    expect(ids(sortRows(rows, column, dir))).toEqual(want)
    expect(ids(rows)).toEqual(['disk-10', 'Disk-2', 'disk-1', ''])
  })

  test.each([
    [0, 10, 1, 0],
    [1005, 50, 21, 5],
    [100, 50, 2, 50],
  ])('%i rows in pages of %i: %i pages, the last holds %i', (total, size, pages, last) => {
    const list = Array.from({ length: total }, (_, i) => i)
    expect(pageCount(total, size)).toBe(pages)
    expect(pageOf(list, pages - 1, size).length).toBe(last)
    // A page past the end is the last one.
    expect(pageOf(list, pages + 3, size)).toEqual(pageOf(list, pages - 1, size))
    if (total) expect(pageOf(list, 1, size)[0]).toBe(size < total ? size : 0)
  })
})
