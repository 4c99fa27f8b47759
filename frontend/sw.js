// Cloud only: the app's own files cached per version, so that the phone opens it with a weak
// signal; "/api/" never goes through the cache. A new version installs beside the running one
// and takes over only when the person taps "Actualizar".
const VERSION = new URL(self.location.href).searchParams.get('v') || '0';
const CACHE = 'tarvana-' + VERSION;
const ARCHIVOS = ['/', '/styles.css', '/movil.css', '/comun.js', '/app.js', '/tema.js', '/markdown.js', '/buscar.js', '/vender.js',
  '/documentos.js', '/ticket.js', '/ventas.js', '/productos.js', '/clientes.js', '/cuentas.js', '/configuracion.js', '/arca.js',
  '/importar.js', '/legal.js', '/actualizaciones.js', '/datos_personales.js', '/respaldo.js', '/vendor/preact.mjs', '/vendor/hooks.mjs', '/vendor/htm.mjs', '/manifest.webmanifest'];

self.addEventListener('install', (e) => {
  e.waitUntil(caches.open(CACHE).then((c) => c.addAll(ARCHIVOS.map((a) => new Request(a, { cache: 'reload' })))));
});

self.addEventListener('activate', (e) => {
  e.waitUntil(caches.keys().then((ks) => Promise.all(ks.filter((k) => k.startsWith('tarvana-') && k !== CACHE).map((k) => caches.delete(k))))
    .then(() => self.clients.claim()));
});

self.addEventListener('message', (e) => { if (e.data === 'actualizar') self.skipWaiting(); });

self.addEventListener('fetch', (e) => {
  const u = new URL(e.request.url);
  if (e.request.method !== 'GET' || u.origin !== self.location.origin || u.pathname.startsWith('/api/')) return;
  const clave = e.request.mode === 'navigate' ? '/' : u.pathname;
  e.respondWith(caches.open(CACHE).then((c) => c.match(clave).then((r) => r || fetch(e.request))));
});
