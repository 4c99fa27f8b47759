// What the browser tests share: the real program on a temporary data folder and port with the
// AfipSDK stand-in (started by the pares_navegador helper), Debian's chromium driven by
// playwright-core, axe-core, and screenshots into the build folder.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const RAIZ = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BINARIO = process.env.TARVANA_BINARIO || join(RAIZ, 'build', 'tarvana');
const PARES = process.env.TARVANA_PARES || join(RAIZ, 'build', 'tests', 'pares_navegador');
export const CAPTURAS = process.env.TARVANA_CAPTURAS || join(RAIZ, 'build', 'capturas');
const AXE = join(RAIZ, 'node_modules', 'axe-core', 'axe.min.js');

// No network here: every provider address empty, chromium's background traffic off.
const BANDERAS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

const puertoLibre = () => new Promise((ok, mal) => {
  const s = createServer();
  s.once('error', mal);
  s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => ok(p)); });
});

function primeraLinea(proceso, patron, segundos = 60) {
  return new Promise((ok, mal) => {
    const lector = createInterface({ input: proceso.stdout });
    let salida = '';
    const t = setTimeout(() => mal(new Error('sin respuesta del proceso: ' + salida)), segundos * 1000);
    lector.on('line', (l) => {
      salida += l + '\n';
      if (patron.test(l)) { clearTimeout(t); lector.removeAllListeners('line'); ok({ linea: l, lector }); }
    });
    proceso.stderr.on('data', (d) => { salida += d; });
    proceso.once('exit', (c) => { clearTimeout(t); mal(new Error('el proceso terminó (' + c + '): ' + salida)); });
  });
}

// Starts one environment. Options: produccion, certificado ('bueno' | 'vencido' | 'ninguno'),
// sinDatos (only the CUIT configured), enProceso (the service inside the helper, for published
// legal texts or rules and the installer's password), legal, tope, aviso, actualizacion (a newer
// version on the download site). The program gets a home
// folder of its own (`casa`), where its Downloads folder is.
export const CLAVE_INSTALADOR = 'clave del instalador de prueba';

export async function iniciar(o = {}) {
  const base = mkdtempSync(join(tmpdir(), 'tarvana-frente-'));
  const datos = join(base, 'datos');
  const casa = join(base, 'casa');
  mkdirSync(datos);
  mkdirSync(casa);
  const env = {
    ...process.env, HOME: casa, XDG_CONFIG_HOME: join(casa, '.config'), APP_CARPETA_DATOS: datos, APP_CLAVE_USUARIO: join(base, 'usuario', 'clave_secretos'),
    APP_URL_SERVICIO: '', APP_URL_RESPALDOS: '', APP_URL_DESCARGAS: '', APP_URL_APP: '', APP_URL_API_APP: '', APP_URL_CUENTAS: '',
  };
  delete env.APP_MODO;
  const args = ['--datos', datos, '--certificado', o.certificado || 'bueno'];
  if (o.produccion) args.push('--produccion');
  if (o.sinDatos) args.push('--sin-datos');
  if (o.enProceso) args.push('--servicio');
  if (o.legal) args.push('--legal-publicado');
  if (o.tope) args.push('--tope', String(o.tope));
  if (o.aviso) args.push('--aviso', o.aviso);
  if (o.actualizacion) args.push('--actualizacion', o.actualizacion);
  const pares = spawn(PARES, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const { linea, lector } = await primeraLinea(pares, /^\{/);
  const listo = JSON.parse(linea);
  const respuestas = [];
  lector.on('line', (l) => { const r = respuestas.shift(); if (r) r(l); });
  const orden = (obj) => new Promise((ok, mal) => {
    respuestas.push((l) => (l === 'ok' ? ok() : mal(new Error(l))));
    pares.stdin.write(JSON.stringify(obj) + '\n');
  });

  let programa = null, puerto = listo.puerto;
  const arrancar = async () => {
    programa = spawn(BINARIO, ['--sin-ventana', '--puerto', String(puerto)], { env: { ...env, APP_URL_AFIPSDK: listo.afipsdk }, stdio: ['ignore', 'pipe', 'pipe'] });
    await primeraLinea(programa, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  };
  if (!o.enProceso) { puerto = await puertoLibre(); await arrancar(); }
  const url = 'http://127.0.0.1:' + puerto + '/';

  const contexto = await chromium.launchPersistentContext(join(base, 'perfil'), {
    executablePath: '/usr/bin/chromium', headless: true, args: BANDERAS, locale: 'es-AR', viewport: { width: 1280, height: 800 },
  });

  return {
    url, datos, casa, contexto, orden,
    // The program's own API, as the screens call it (same origin, JSON).
    async api(metodo, ruta, cuerpo) {
      const r = await fetch(url + ruta.replace(/^\//, ''), {
        method: metodo, headers: cuerpo === undefined ? {} : { 'Content-Type': 'application/json' },
        body: cuerpo === undefined ? undefined : JSON.stringify(cuerpo),
      });
      let j = null;
      try { j = await r.json(); } catch (e) { /* a file */ }
      return { estado: r.status, json: j };
    },
    async detener(senal = 'SIGTERM') { if (programa) { programa.kill(senal); await new Promise((ok) => programa.once('exit', ok)); programa = null; } },
    arrancar,
    async cerrar() {
      await contexto.close().catch(() => {});
      await this.detener();
      pares.stdin.end();
      await new Promise((ok) => { if (pares.exitCode !== null) ok(); else pares.once('exit', ok); });
      rmSync(base, { recursive: true, force: true });
    },
  };
}

// A route that has not landed yet answers the frame's generic 404.
export async function falta(entorno, metodo, ruta, cuerpo) {
  const r = await entorno.api(metodo, ruta, cuerpo);
  return r.estado === 404 && r.json && r.json.detail === 'No encontrado.';
}

// Fails the test, naming them, when routes it needs answer the frame's generic 404: a dropped
// route registration must not pass as a skipped test.
export async function requiere(t, entorno, rutas) {
  const faltan = [];
  for (const [metodo, ruta, cuerpo] of rutas) if (await falta(entorno, metodo, ruta, cuerpo)) faltan.push(metodo + ' ' + ruta);
  assert.deepEqual(faltan, [], 'no responden estas rutas: ' + faltan.join(', '));
  return true;
}

// axe-core on the page as it is: the serious and critical violations.
export async function violaciones(pagina) {
  await pagina.addScriptTag({ content: readFileSync(AXE, 'utf8') });
  const r = await pagina.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  return r.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
}

export async function captura(pagina, nombre) {
  mkdirSync(CAPTURAS, { recursive: true });
  await pagina.screenshot({ path: join(CAPTURAS, nombre + '.png'), fullPage: true });
}

// Whether the page scrolls sideways, or would: the phone style hides horizontal overflow, so a
// visible element sticking out past the viewport counts too.
// Text kept for screen readers only (inside a 1-pixel box) and a closed menu do not count.
export const scrollLateral = (pagina) => pagina.evaluate(() => {
  const oculto = (x) => { for (let a = x; a && a !== document.body; a = a.parentElement) if (a.getBoundingClientRect().width <= 1) return true; return false; };
  return document.documentElement.scrollWidth > document.documentElement.clientWidth
    || [...document.querySelectorAll('body *')].some((x) => x.offsetParent !== null && !x.closest('details:not([open]) > :not(summary)')
      && x.getBoundingClientRect().width > 0 && x.getBoundingClientRect().right > document.documentElement.clientWidth + 1 && !oculto(x));
});

// Errors of the page's own scripts, collected for a test to assert there were none.
export function erroresDeScript(pagina) {
  const lista = [];
  pagina.on('pageerror', (e) => lista.push(e.message));
  return lista;
}
