// VFS permission codes and the presets that name a permission set.
export const PERMISSION_CODES = [
  'DirList',
  'DirMake',
  'DirEditMetadata',
  'DirRename',
  'DirDelete',
  'FileGet',
  'FilePut',
  'FileModify',
  'FileEditMetadata',
  'FileRename',
  'FileDelete',
  'Symlink',
]

export const PRESETS = {
  readOnly: { label: 'Read only', codes: ['DirList', 'FileGet'] },
  uploadOnly: { label: 'Upload only', codes: ['DirList', 'DirMake', 'FilePut'] },
  readWrite: {
    label: 'Read and write',
    codes: [
      'DirList',
      'DirMake',
      'DirRename',
      'DirDelete',
      'FileGet',
      'FilePut',
      'FileModify',
      'FileRename',
      'FileDelete',
    ],
  },
  full: { label: 'Full access', codes: [...PERMISSION_CODES] },
}

// The order in which a set is compared with the presets.
const NAMING_ORDER = ['full', 'readWrite', 'readOnly', 'uploadOnly']

function sameSet(a, b) {
  const x = new Set(a)
  const y = new Set(b)
  if (x.size !== y.size) return false
  for (const v of x) if (!y.has(v)) return false
  return true
}

// presetName names a permission set: the first preset it equals as a set, "No access" when
// empty, else "Custom".
export function presetName(perms) {
  const list = Array.isArray(perms) ? perms : []
  if (list.length === 0) return 'No access'
  for (const k of NAMING_ORDER) if (sameSet(list, PRESETS[k].codes)) return PRESETS[k].label
  return 'Custom'
}
