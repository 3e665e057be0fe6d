// Toast helpers with the application's standard lifetimes.
import { useToast } from 'primevue/usetoast'
import { useI18n } from 'vue-i18n'

export function useNotify() {
  const toast = useToast()
  const { t } = useI18n()
  return {
    success: (summary, life = 2500, detail) => toast.add({ severity: 'success', summary, detail, life }),
    info: (summary, life = 3000, detail) => toast.add({ severity: 'info', summary, detail, life }),
    warn: (summary, life = 3000, detail) => toast.add({ severity: 'warn', summary, detail, life }),
    // error: "Something went wrong. Please try again." with the error's message.
    error: (e, life = 4000) =>
      toast.add({ severity: 'error', summary: t('errors.generic'), detail: e?.message || undefined, life }),
    errorText: (summary, life = 6000) => toast.add({ severity: 'error', summary, life }),
  }
}
