// The frame around the screens: status bars, the setup card, the blocking bar that leads to its
// step, the legal window, the provider's notice, structured refusals, accessibility and the
// phone size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iniciar, violaciones, captura, scrollLateral, erroresDeScript } from './entorno.mjs';

const PANTALLAS = ['vender', 'ventas', 'productos', 'clientes', 'cuentas', 'configuracion'];

test('modo pruebas: franja, cabecera y pantallas accesibles, también en el teléfono', async () => {
  const e = await iniciar();
  try {
    // Some data to lay out, where the routes for it exist already.
    await e.api('POST', '/api/stock', { sku: '7790001000011', nombre: 'Yerba mate Ñandú con un nombre largo de 1 kg', categoria: 'Almacén', cantidad_stock: 20, precio: 2500.5, unidad: 'un' });
    await e.api('POST', '/api/clientes', { nombre: 'Distribuidora del Litoral Sociedad Anónima', tipo_documento: 80, numero_documento: '20123456786' });
    const p = await e.contexto.newPage();
    const errores = erroresDeScript(p);
    await p.goto(e.url);
    await p.getByRole('status').filter({ hasText: 'MODO PRUEBAS' }).waitFor();
    assert.equal(await p.locator('.cabecera .marca').textContent(), 'Almacén Ñandú');
    assert.match(await p.locator('.cabecera .version').textContent(), /^Tarvana \d+\.\d+/);
    // Ready to invoice: neither the setup card nor a blocking bar.
    assert.equal(await p.locator('.tarjeta.configurar').count(), 0);
    assert.equal(await p.locator('.barra.bloqueo').count(), 0);
    for (const pantalla of PANTALLAS) {
      await p.goto(e.url + '#/' + pantalla);
      await p.locator('main.pantalla#contenido').waitFor();
      await p.waitForLoadState('networkidle');
      assert.deepEqual(await violaciones(p), [], 'axe en ' + pantalla);
      await captura(p, 'escritorio-' + pantalla);
    }
    await p.setViewportSize({ width: 375, height: 740 });
    for (const pantalla of PANTALLAS) {
      await p.goto(e.url + '#/' + pantalla);
      await p.locator('main.pantalla#contenido').waitFor();
      await p.waitForLoadState('networkidle');
      assert.equal(await scrollLateral(p), false, 'scroll lateral en ' + pantalla);
      const chicos = await p.evaluate(() => [...document.querySelectorAll('button, input, select, .boton, nav a')]
        .filter((x) => x.offsetParent !== null && x.getBoundingClientRect().height < 44).map((x) => x.outerHTML.slice(0, 80)));
      assert.deepEqual(chicos, [], 'blancos táctiles de menos de 44 px en ' + pantalla);
      await captura(p, 'telefono-' + pantalla);
    }
    assert.deepEqual(errores, []);
  } finally {
    await e.cerrar();
  }
});

test('sin certificado: tarjeta de configuración que lleva a la conexión con ARCA', async () => {
  const e = await iniciar({ certificado: 'ninguno' });
  try {
    const p = await e.contexto.newPage();
    await p.goto(e.url);
    const tarjeta = p.getByRole('region', { name: 'Falta configurar para facturar' });
    await tarjeta.waitFor();
    // A pending step does not block: no red bar.
    assert.equal(await p.locator('.barra.bloqueo').count(), 0);
    await tarjeta.getByRole('link').click();
    await p.waitForURL(/#\/configuracion$/);
    await p.locator('#paso-certificado').waitFor();
    assert.match(await p.locator('#paso-certificado').textContent(), /Pendiente/);
  } finally {
    await e.cerrar();
  }
});

test('certificado vencido: barra roja con el motivo y un botón al paso que lo resuelve', async () => {
  const e = await iniciar({ certificado: 'vencido' });
  try {
    const p = await e.contexto.newPage();
    await p.goto(e.url);
    const barra = p.locator('.barra.bloqueo');
    await barra.waitFor();
    const config = (await e.api('GET', '/api/config')).json;
    assert.equal(config.bloqueo.paso, 'certificado');
    assert.ok((await barra.textContent()).includes(config.bloqueo.motivo));
    await barra.getByRole('button', { name: 'Ir a Conexión con ARCA' }).click();
    await p.waitForURL(/#\/configuracion\?paso=certificado$/);
    const paso = p.locator('#paso-certificado');
    await paso.waitFor();
    assert.equal(await paso.getAttribute('aria-current'), 'step');
    assert.match(await paso.textContent(), /Error/);
    await captura(p, 'bloqueo-certificado');
  } finally {
    await e.cerrar();
  }
});

test('textos legales en borrador: no se pide nada', async () => {
  const e = await iniciar();
  try {
    const legal = (await e.api('GET', '/api/legal')).json;
    assert.equal(legal.hace_falta, false);
    assert.ok(legal.borrador.length > 0);
    const p = await e.contexto.newPage();
    await p.goto(e.url);
    await p.locator('.cabecera .marca', { hasText: 'Almacén Ñandú' }).waitFor();
    await p.waitForLoadState('networkidle');
    assert.equal(await p.locator('dialog.legal').count(), 0);
  } finally {
    await e.cerrar();
  }
});

test('textos legales publicados: ventana que no se cierra sin aceptar, y una sola aceptación', async () => {
  const e = await iniciar({ enProceso: true, legal: true });
  try {
    const p = await e.contexto.newPage();
    await p.goto(e.url);
    const ventana = p.getByRole('dialog', { name: 'Antes de seguir' });
    await ventana.waitFor();
    assert.ok(await ventana.getByRole('heading', { name: 'Términos y condiciones', exact: true }).isVisible());
    assert.ok(await ventana.getByRole('heading', { name: 'Política de privacidad', exact: true }).isVisible());
    // The holder's name comes filled in, as text.
    assert.match(await ventana.textContent(), /Ana María Núñez/);
    await p.keyboard.press('Escape');
    assert.ok(await ventana.isVisible(), 'Escape no la cierra');
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'ventana-legal');
    await ventana.getByRole('button', { name: 'Leí y acepto' }).dblclick();
    await ventana.waitFor({ state: 'detached' });
    const legal = (await e.api('GET', '/api/legal')).json;
    assert.equal(legal.hace_falta, false);
    assert.equal(legal.historial.length, 1, 'un doble clic no duplica la constancia');
    await p.reload();
    await p.locator('.cabecera .marca', { hasText: 'Almacén Ñandú' }).waitFor();
    await p.waitForLoadState('networkidle');
    assert.equal(await p.locator('dialog.legal').count(), 0);
  } finally {
    await e.cerrar();
  }
});

test('aviso del proveedor: se muestra una vez por texto', async () => {
  const e = await iniciar({ enProceso: true, aviso: 'ARCA en mantenimiento el domingo de 2 a 6.' });
  try {
    const p = await e.contexto.newPage();
    await p.goto(e.url);
    const aviso = p.locator('.barra.proveedor');
    await aviso.waitFor();
    assert.match(await aviso.textContent(), /ARCA en mantenimiento el domingo de 2 a 6\./);
    await aviso.getByRole('button', { name: 'Entendido' }).click();
    await aviso.waitFor({ state: 'detached' });
    await p.reload();
    await p.locator('.cabecera .marca', { hasText: 'Almacén Ñandú' }).waitFor();
    await p.waitForLoadState('networkidle');
    assert.equal(await p.locator('.barra.proveedor').count(), 0);
  } finally {
    await e.cerrar();
  }
});

test('rechazo estructurado: el padrón en modo pruebas avisa y deja cargar a mano', async () => {
  const e = await iniciar();
  try {
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/vender');
    await p.locator('#buscar-producto').waitFor();
    await p.keyboard.press('F3');
    const comprador = p.getByRole('dialog', { name: 'Comprador' });
    await comprador.waitFor();
    await p.keyboard.type('20-12345678-6', { delay: 120 });
    await comprador.getByRole('button', { name: 'Buscar en ARCA' }).click();
    const aviso = p.getByRole('alertdialog', { name: 'No se puede buscar en ARCA' });
    await aviso.waitFor();
    assert.match(await aviso.textContent(), /En modo pruebas el padrón de ARCA no tiene datos reales/);
    assert.match(await aviso.textContent(), /Cargá los datos del cliente a mano/);
    assert.deepEqual(await violaciones(p), []);
    await aviso.getByRole('button', { name: 'Cerrar' }).click();
    // The manual form, with the CUIT already typed.
    await p.getByRole('form', { name: 'Cliente nuevo' }).waitFor();
    assert.equal(await p.locator('#cli-doc').inputValue(), '20123456786');
  } finally {
    await e.cerrar();
  }
});
