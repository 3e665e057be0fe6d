// A screen's form with changes not yet saved: while dirty is true, leaving the page asks first
// (the router's guard and the browser's unload prompt read the registry in lib/unsaved), and when
// the session ends, keep() says what of the form is kept for after the new sign-in (secrets left
// out). The screen calls restoreDraft() once its data is loaded; restore(data) then puts the kept
// content back, and a notice says so.
//
//   key        names the form within its screen
//   dirty      a ref, computed or getter: the form holds changes not yet saved
//   keep()     { data, dropped }: what to keep (plain JSON) and whether secrets were left out
//   restore(d) puts kept data back into the form; false when it cannot (the record is gone)
import { onBeforeUnmount, toValue } from 'vue'
import { useRoute } from 'vue-router'
import { useI18n } from 'vue-i18n'
import { useAsk } from '@/lib/confirm'
import { useNotify } from '@/lib/toast'
import { useAuthStore } from '@/stores/auth'
import { register, takeDraft } from '@/lib/unsaved'

export function useUnsavedChanges(key, { dirty, keep, restore }) {
  const { t } = useI18n()
  const ask = useAsk()
  const notify = useNotify()
  const route = useRoute()
  const auth = useAuthStore()
  const unregister = register({
    key,
    dirty: () => !!toValue(dirty),
    keep,
    ask: () =>
      ask({
        header: t('unsaved.leaveTitle'),
        message: t('unsaved.leaveLine'),
        accept: t('unsaved.leave'),
        reject: t('unsaved.stay'),
      }),
  })
  onBeforeUnmount(unregister)

  function restoreDraft() {
    const d = restore && takeDraft(key, route.path, auth.username)
    if (!d) return false
    if (restore(d.data) === false) return false
    notify.info(t('unsaved.restored'), 8000, d.dropped ? t('unsaved.secretsLeftOut') : undefined)
    return true
  }
  return { restoreDraft }
}
