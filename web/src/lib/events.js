// Event names offered for handlers, in the order the list is sorted by.
export const EVENTS = [
  'BeforeDownload',
  'AfterDownload',
  'BeforeUpload',
  'AfterUpload',
  'BeforeDelete',
  'AfterDelete',
  'BeforeDeleteDir',
  'AfterDeleteDir',
  'BeforeRename',
  'AfterRename',
  'BeforeMakeDir',
  'AfterMakeDir',
  'BeforeListDir',
  'AfterListDir',
  'BeforeSendDirListToClient',
]

// eventPlace: an event's place in EVENTS, unknown events after all known ones.
export function eventPlace(e) {
  const i = EVENTS.indexOf(e)
  return i < 0 ? EVENTS.length : i
}

// sortHandlers: by the event's place in EVENTS, then by priority.
export function sortHandlers(list) {
  const rank = eventPlace
  return [...list].sort(
    (a, b) => rank(a.event) - rank(b.event) || (Number(a.priority) || 0) - (Number(b.priority) || 0),
  )
}
