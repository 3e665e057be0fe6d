// The frame's own texts (shell, navigation, account menu, route titles) in the eight languages
// of the language choice; every other text falls back to English.
export const LOCALES = ['en', 'it', 'es', 'de', 'fr', 'zh', 'ja', 'ko']

const t = (shell, nav, account, titles) => ({ shell, nav, account, titles })

export const FRAME = {
  en: t(
    { skip: 'Skip to main content', search: 'Search or jump to', theme: 'Switch between light and dark mode', openNav: 'Open navigation', closeNav: 'Close navigation', collapse: 'Collapse sidebar', expand: 'Expand sidebar', palettePlaceholder: 'Jump to a page, or search by name', noMatches: 'No matches.', pages: 'Pages', account: 'Account', language: 'Language' },
    { overview: 'Overview', storage: 'Storage', automation: 'Automation', system: 'System', access: 'Access', dashboard: 'Dashboard', vfs: 'VFS configurations', endpoints: 'Remote endpoints', scripts: 'Scripts', eventHandlers: 'Event handlers', configuration: 'Configuration', certificates: 'Certificates', oplog: 'Operation log', backup: 'Backup and restore', updates: 'Updates', admins: 'Administrators' },
    { profile: 'Profile', signOut: 'Sign out' },
    { login: 'Sign in', setup: 'First run setup', dashboard: 'Dashboard', vfs: 'VFS configurations', endpoints: 'Remote endpoints', scripts: 'Scripts', eventHandlers: 'Event handlers', configuration: 'Configuration', certificates: 'Certificates', oplog: 'Operation log', backup: 'Backup and restore', moveNode: 'Move this node', updates: 'Updates', admins: 'Administrators', profile: 'Profile' },
  ),
  it: t(
    { skip: 'Vai al contenuto principale', search: 'Cerca o vai a', theme: 'Passa dal tema chiaro a quello scuro', openNav: 'Apri la navigazione', closeNav: 'Chiudi la navigazione', collapse: 'Comprimi la barra laterale', expand: 'Espandi la barra laterale', palettePlaceholder: 'Vai a una pagina o cerca per nome', noMatches: 'Nessun risultato.', pages: 'Pagine', account: 'Account', language: 'Lingua' },
    { overview: 'Panoramica', storage: 'Archiviazione', automation: 'Automazione', system: 'Sistema', access: 'Accesso', dashboard: 'Dashboard', vfs: 'Configurazioni VFS', endpoints: 'Endpoint remoti', scripts: 'Script', eventHandlers: 'Gestori di eventi', configuration: 'Configurazione', certificates: 'Certificati', oplog: 'Registro operazioni', backup: 'Backup e ripristino', updates: 'Aggiornamenti', admins: 'Amministratori' },
    { profile: 'Profilo', signOut: 'Esci' },
    { login: 'Accedi', setup: 'Prima configurazione', dashboard: 'Dashboard', vfs: 'Configurazioni VFS', endpoints: 'Endpoint remoti', scripts: 'Script', eventHandlers: 'Gestori di eventi', configuration: 'Configurazione', certificates: 'Certificati', oplog: 'Registro operazioni', backup: 'Backup e ripristino', moveNode: 'Sposta questo nodo', updates: 'Aggiornamenti', admins: 'Amministratori', profile: 'Profilo' },
  ),
  es: t(
    { skip: 'Ir al contenido principal', search: 'Buscar o ir a', theme: 'Cambiar entre modo claro y oscuro', openNav: 'Abrir navegación', closeNav: 'Cerrar navegación', collapse: 'Contraer barra lateral', expand: 'Expandir barra lateral', palettePlaceholder: 'Ir a una página o buscar por nombre', noMatches: 'Sin resultados.', pages: 'Páginas', account: 'Cuenta', language: 'Idioma' },
    { overview: 'Resumen', storage: 'Almacenamiento', automation: 'Automatización', system: 'Sistema', access: 'Acceso', dashboard: 'Panel', vfs: 'Configuraciones VFS', endpoints: 'Extremos remotos', scripts: 'Scripts', eventHandlers: 'Manejadores de eventos', configuration: 'Configuración', certificates: 'Certificados', oplog: 'Registro de operaciones', backup: 'Copia y restauración', updates: 'Actualizaciones', admins: 'Administradores' },
    { profile: 'Perfil', signOut: 'Cerrar sesión' },
    { login: 'Iniciar sesión', setup: 'Configuración inicial', dashboard: 'Panel', vfs: 'Configuraciones VFS', endpoints: 'Extremos remotos', scripts: 'Scripts', eventHandlers: 'Manejadores de eventos', configuration: 'Configuración', certificates: 'Certificados', oplog: 'Registro de operaciones', backup: 'Copia y restauración', moveNode: 'Mover este nodo', updates: 'Actualizaciones', admins: 'Administradores', profile: 'Perfil' },
  ),
  de: t(
    { skip: 'Zum Hauptinhalt springen', search: 'Suchen oder springen zu', theme: 'Zwischen hellem und dunklem Modus wechseln', openNav: 'Navigation öffnen', closeNav: 'Navigation schließen', collapse: 'Seitenleiste einklappen', expand: 'Seitenleiste ausklappen', palettePlaceholder: 'Zu einer Seite springen oder nach Namen suchen', noMatches: 'Keine Treffer.', pages: 'Seiten', account: 'Konto', language: 'Sprache' },
    { overview: 'Übersicht', storage: 'Speicher', automation: 'Automatisierung', system: 'System', access: 'Zugriff', dashboard: 'Dashboard', vfs: 'VFS-Konfigurationen', endpoints: 'Remote-Endpunkte', scripts: 'Skripte', eventHandlers: 'Ereignisbehandler', configuration: 'Konfiguration', certificates: 'Zertifikate', oplog: 'Vorgangsprotokoll', backup: 'Sicherung und Wiederherstellung', updates: 'Updates', admins: 'Administratoren' },
    { profile: 'Profil', signOut: 'Abmelden' },
    { login: 'Anmelden', setup: 'Ersteinrichtung', dashboard: 'Dashboard', vfs: 'VFS-Konfigurationen', endpoints: 'Remote-Endpunkte', scripts: 'Skripte', eventHandlers: 'Ereignisbehandler', configuration: 'Konfiguration', certificates: 'Zertifikate', oplog: 'Vorgangsprotokoll', backup: 'Sicherung und Wiederherstellung', moveNode: 'Diesen Knoten umziehen', updates: 'Updates', admins: 'Administratoren', profile: 'Profil' },
  ),
  fr: t(
    { skip: 'Aller au contenu principal', search: 'Rechercher ou aller à', theme: 'Basculer entre les modes clair et sombre', openNav: 'Ouvrir la navigation', closeNav: 'Fermer la navigation', collapse: 'Réduire la barre latérale', expand: 'Déplier la barre latérale', palettePlaceholder: 'Aller à une page ou chercher par nom', noMatches: 'Aucun résultat.', pages: 'Pages', account: 'Compte', language: 'Langue' },
    { overview: 'Vue d’ensemble', storage: 'Stockage', automation: 'Automatisation', system: 'Système', access: 'Accès', dashboard: 'Tableau de bord', vfs: 'Configurations VFS', endpoints: 'Points distants', scripts: 'Scripts', eventHandlers: 'Gestionnaires d’événements', configuration: 'Configuration', certificates: 'Certificats', oplog: 'Journal des opérations', backup: 'Sauvegarde et restauration', updates: 'Mises à jour', admins: 'Administrateurs' },
    { profile: 'Profil', signOut: 'Se déconnecter' },
    { login: 'Connexion', setup: 'Première configuration', dashboard: 'Tableau de bord', vfs: 'Configurations VFS', endpoints: 'Points distants', scripts: 'Scripts', eventHandlers: 'Gestionnaires d’événements', configuration: 'Configuration', certificates: 'Certificats', oplog: 'Journal des opérations', backup: 'Sauvegarde et restauration', moveNode: 'Déplacer ce nœud', updates: 'Mises à jour', admins: 'Administrateurs', profile: 'Profil' },
  ),
  zh: t(
    { skip: '跳到主要内容', search: '搜索或跳转', theme: '在浅色和深色模式之间切换', openNav: '打开导航', closeNav: '关闭导航', collapse: '折叠侧边栏', expand: '展开侧边栏', palettePlaceholder: '跳转到页面，或按名称搜索', noMatches: '没有匹配项。', pages: '页面', account: '账户', language: '语言' },
    { overview: '概览', storage: '存储', automation: '自动化', system: '系统', access: '访问', dashboard: '仪表板', vfs: 'VFS 配置', endpoints: '远程端点', scripts: '脚本', eventHandlers: '事件处理程序', configuration: '配置', certificates: '证书', oplog: '操作日志', backup: '备份与恢复', updates: '更新', admins: '管理员' },
    { profile: '个人资料', signOut: '退出登录' },
    { login: '登录', setup: '首次设置', dashboard: '仪表板', vfs: 'VFS 配置', endpoints: '远程端点', scripts: '脚本', eventHandlers: '事件处理程序', configuration: '配置', certificates: '证书', oplog: '操作日志', backup: '备份与恢复', moveNode: '迁移此节点', updates: '更新', admins: '管理员', profile: '个人资料' },
  ),
  ja: t(
    { skip: 'メインコンテンツへ移動', search: '検索またはジャンプ', theme: 'ライトモードとダークモードを切り替え', openNav: 'ナビゲーションを開く', closeNav: 'ナビゲーションを閉じる', collapse: 'サイドバーを折りたたむ', expand: 'サイドバーを展開', palettePlaceholder: 'ページに移動、または名前で検索', noMatches: '一致するものがありません。', pages: 'ページ', account: 'アカウント', language: '言語' },
    { overview: '概要', storage: 'ストレージ', automation: '自動化', system: 'システム', access: 'アクセス', dashboard: 'ダッシュボード', vfs: 'VFS 構成', endpoints: 'リモートエンドポイント', scripts: 'スクリプト', eventHandlers: 'イベントハンドラー', configuration: '構成', certificates: '証明書', oplog: '操作ログ', backup: 'バックアップと復元', updates: '更新', admins: '管理者' },
    { profile: 'プロフィール', signOut: 'サインアウト' },
    { login: 'サインイン', setup: '初回セットアップ', dashboard: 'ダッシュボード', vfs: 'VFS 構成', endpoints: 'リモートエンドポイント', scripts: 'スクリプト', eventHandlers: 'イベントハンドラー', configuration: '構成', certificates: '証明書', oplog: '操作ログ', backup: 'バックアップと復元', moveNode: 'このノードを移動', updates: '更新', admins: '管理者', profile: 'プロフィール' },
  ),
  ko: t(
    { skip: '본문으로 건너뛰기', search: '검색 또는 이동', theme: '라이트 모드와 다크 모드 전환', openNav: '탐색 열기', closeNav: '탐색 닫기', collapse: '사이드바 접기', expand: '사이드바 펼치기', palettePlaceholder: '페이지로 이동하거나 이름으로 검색', noMatches: '일치하는 항목이 없습니다.', pages: '페이지', account: '계정', language: '언어' },
    { overview: '개요', storage: '스토리지', automation: '자동화', system: '시스템', access: '액세스', dashboard: '대시보드', vfs: 'VFS 구성', endpoints: '원격 엔드포인트', scripts: '스크립트', eventHandlers: '이벤트 핸들러', configuration: '구성', certificates: '인증서', oplog: '작업 로그', backup: '백업 및 복원', updates: '업데이트', admins: '관리자' },
    { profile: '프로필', signOut: '로그아웃' },
    { login: '로그인', setup: '초기 설정', dashboard: '대시보드', vfs: 'VFS 구성', endpoints: '원격 엔드포인트', scripts: '스크립트', eventHandlers: '이벤트 핸들러', configuration: '구성', certificates: '인증서', oplog: '작업 로그', backup: '백업 및 복원', moveNode: '이 노드 이동', updates: '업데이트', admins: '관리자', profile: '프로필' },
  ),
}

// chooseLocale: the stored code when it is one of ours, else the browser language's primary
// subtag when it is, else "en".
export function chooseLocale(stored, browserLanguage) {
  if (LOCALES.includes(stored)) return stored
  const primary = String(browserLanguage || '').split('-')[0].toLowerCase()
  return LOCALES.includes(primary) ? primary : 'en'
}
