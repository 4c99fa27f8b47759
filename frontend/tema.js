// The look that follows the system: light or dark comes from the system's preference through
// styles.css; here only the brand (name and icon from /api/config) and the theme colour of the
// window's bar, which follows the preference as it changes.
const oscuro = matchMedia('(prefers-color-scheme: dark)');

function colorDeBarra() {
  let m = document.querySelector('meta[name="theme-color"]');
  if (!m) { m = document.createElement('meta'); m.name = 'theme-color'; document.head.appendChild(m); }
  m.content = oscuro.matches ? '#0e1724' : '#14263d';
}
colorDeBarra();
oscuro.addEventListener('change', colorDeBarra);

// Only an image of our own origin or a data: URL becomes the icon.
export function iconoSeguro(icono) {
  if (!icono) return '';
  try {
    const u = new URL(icono, location.href);
    if (u.protocol === 'data:' && /^data:image\//.test(icono)) return icono;
    if (u.origin === location.origin) return u.href;
  } catch (e) { /* not an address */ }
  return '';
}

export function aplicarMarca(config) {
  if (!config) return;
  const nombre = config.producto || 'Tarvana';
  document.title = config.comercio ? config.comercio + ' · ' + nombre : nombre;
  const icono = iconoSeguro(config.icono);
  const enlace = document.querySelector('link[rel="icon"]');
  if (enlace && icono && enlace.href !== icono) enlace.href = icono;
}

export const temaOscuro = () => oscuro.matches;
