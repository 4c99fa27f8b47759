// Setting up and looking after the business: the ARCA connection from scratch against the
// AfipSDK stand-in and the local certificate authority, the business data and the readiness
// check, spreadsheet import with undo, and the installer's hidden panel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { iniciar, requiere, violaciones, captura, erroresDeScript, scrollLateral, CLAVE_INSTALADOR } from './entorno.mjs';

const CUIT_COMERCIO = 20123456786;

test('conexión con ARCA de punta a punta: pedido, certificado de Descargas, servicios, punto de venta y datos', async (t) => {
  const e = await iniciar({ produccion: true, certificado: 'ninguno', sinDatos: true });
  try {
    if (!(await requiere(t, e, [['GET', '/api/configuracion/asistente']]))) return;
    await e.orden({ persona: { wsid: 'ws_sr_constancia_inscripcion', cuit: CUIT_COMERCIO, datos: {
      datosGenerales: { razonSocial: 'ALMACEN EL SOL SRL', estadoClave: 'ACTIVO',
        domicilioFiscal: { direccion: 'SAN MARTIN 100', localidad: 'ROSARIO', descripcionProvincia: 'SANTA FE' } },
      datosMonotributo: { impuesto: { idImpuesto: 20, periodo: 202103 }, categoriaMonotributo: { descripcionCategoria: 'A VENTAS' } },
    } } });
    const p = await e.contexto.newPage();
    const errores = erroresDeScript(p);
    await p.goto(e.url + '#/arca');
    const paso1 = p.locator('#paso-pedido');
    await paso1.waitFor();
    assert.equal(await paso1.getAttribute('aria-current'), 'step');
    assert.equal(await p.locator('#asis-cuit').inputValue(), '20-12345678-6');
    await paso1.getByRole('button', { name: 'Generar el pedido' }).click();
    const alias = (await paso1.locator('.alias').textContent()).trim();
    assert.match(alias, /^tarvana\d{10}$/);
    await paso1.getByRole('button', { name: 'Guardar el pedido en la computadora' }).click();
    await paso1.locator('.guardado', { hasText: 'pedido.csr' }).waitFor();
    // Without a window the save lands in Downloads: the same request the screen shows.
    const guardado = readFileSync(join(e.casa, 'Downloads', 'pedido.csr'), 'utf8');
    assert.equal(guardado, await p.locator('#texto-pedido').inputValue());
    assert.match(guardado, /^-----BEGIN CERTIFICATE REQUEST-----/);
    assert.match(await p.locator('#paso-certificado').textContent(), new RegExp('alias ' + alias));

    // The person takes it to ARCA and downloads the certificate.
    await e.orden({ firmar: { pedido: guardado, destino: join(e.casa, 'Downloads', 'cert_' + alias + '.crt'), produccion: true } });
    const paso2 = p.locator('#paso-certificado');
    await paso2.getByRole('button', { name: 'Buscar el certificado en Descargas' }).click();
    await paso2.getByText('cert_' + alias + '.crt').waitFor();
    await paso2.getByRole('button', { name: 'Instalar este certificado' }).click();
    await paso2.locator('.guardado', { hasText: 'Certificado instalado: alias ' + alias }).waitFor();
    assert.equal(existsSync(join(e.datos, 'pedido.csr')), false, 'el pedido en curso se borra al instalar');

    const paso3 = p.locator('#paso-servicios');
    await paso3.getByRole('button', { name: 'Comprobar con ARCA' }).click();
    await paso3.locator('#servicio-wsfe', { hasText: 'Autorizado' }).waitFor();

    const paso4 = p.locator('#paso-punto_de_venta');
    await paso4.getByRole('button', { name: 'Elegir el punto de venta y completar los datos' }).click();
    const r = paso4.locator('.resultado-completar');
    await r.waitFor({ timeout: 60000 });
    assert.match(await r.textContent(), /Se usa el punto de venta 1/);
    assert.match(await r.textContent(), /ALMACEN EL SOL SRL\. Se completó: razón social, domicilio/);
    await p.getByRole('status').filter({ hasText: 'Listo: el comercio está conectado con ARCA' }).waitFor();

    const config = (await e.api('GET', '/api/configuracion')).json;
    assert.equal(config.datos.razon_social, 'ALMACEN EL SOL SRL');
    assert.equal(config.datos.condicion_iva_emisor, 'Responsable Monotributo');
    // The fiscal password is never asked for: not one password field on the way.
    assert.equal(await p.locator('input[type="password"]').count(), 0);
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'asistente-arca');
    // The frame no longer asks for the setup.
    await p.locator('.tarjeta.configurar').waitFor({ state: 'detached' });
    // On the phone, with the request's text open, nothing scrolls sideways.
    await p.setViewportSize({ width: 375, height: 740 });
    await paso1.getByRole('button', { name: 'Generar el pedido' }).click();
    await p.locator('#texto-pedido').waitFor();
    assert.equal(await scrollLateral(p), false);
    await captura(p, 'telefono-asistente-arca');
    assert.deepEqual(errores, []);
  } finally {
    await e.cerrar();
  }
});

test('certificado subido a mano: el de otro pedido se rechaza con el motivo y no cambia nada', async () => {
  const e = await iniciar({ certificado: 'ninguno' });
  try {
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/arca');
    await p.locator('#paso-pedido').getByRole('button', { name: 'Generar el pedido' }).click();
    await p.locator('#paso-pedido .alias').waitFor();
    // A request made elsewhere: another key.
    const otro = join(e.casa, 'otro.crt');
    const ajeno = join(e.casa, 'ajeno.csr');
    writeFileSync(ajeno, readFileSync(new URL('./datos/pedido_ajeno.csr', import.meta.url)));
    await e.orden({ firmar: { pedido: readFileSync(ajeno, 'utf8'), destino: otro, produccion: false } });
    await p.locator('#archivo-crt').setInputFiles(otro);
    await p.locator('#paso-certificado .error', { hasText: 'Ese certificado no corresponde al pedido que generó la app' }).waitFor();
    const estado = (await e.api('GET', '/api/configuracion/asistente')).json;
    assert.equal(estado.paso, 'certificado');
    assert.equal(estado.hay_pedido, true);
  } finally {
    await e.cerrar();
  }
});

test('datos del comercio: rechazos al lado de cada campo, y la verificación lleva al paso que falla', async () => {
  const e = await iniciar({ certificado: 'vencido' });
  try {
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/configuracion');
    const form = p.getByRole('form', { name: 'Datos del comercio' });
    await form.waitFor();
    assert.equal(await form.getByLabel('Razón social').inputValue(), 'Almacén Ñandú SRL');
    const casos = [
      ['CUIT', '20-12345678-0', 'El CUIT 20123456780 no es válido. Revisá los dígitos.'],
      ['Punto de venta', '99999', 'El punto de venta tiene que ser un número entre 1 y 99998.'],
    ];
    for (const [campo, valor, mensaje] of casos) {
      await p.reload();
      await form.getByLabel(campo).fill(valor);
      await form.getByRole('button', { name: 'Guardar' }).click();
      const err = form.getByLabel(campo).locator('xpath=following-sibling::span[@role="alert"]');
      await err.filter({ hasText: mensaje }).waitFor();
    }
    assert.equal((await e.api('GET', '/api/configuracion')).json.datos.punto_de_venta, 1, 'un rechazo no guarda nada');
    await p.reload();
    await form.getByLabel('Domicilio comercial').fill('Córdoba 1500, Rosario');
    await form.getByRole('button', { name: 'Guardar' }).click();
    await form.getByRole('status').filter({ hasText: 'Datos guardados.' }).waitFor();
    assert.equal((await e.api('GET', '/api/configuracion')).json.datos.domicilio_comercial, 'Córdoba 1500, Rosario');

    await p.getByRole('button', { name: 'Verificar con ARCA' }).click();
    const paso = p.locator('#paso-certificado');
    await p.getByRole('status').filter({ hasText: 'Verificado el' }).waitFor();
    assert.match(await paso.textContent(), /Error/);
    assert.match(await p.locator('#paso-facturacion').textContent(), /Sin comprobar/);
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'datos-del-comercio');
    await paso.getByRole('button', { name: 'Ir a Conexión con ARCA' }).click();
    await p.waitForURL(/#\/arca\?paso=certificado$/);
    const enAsistente = p.locator('#paso-certificado');
    await enAsistente.waitFor();
    assert.equal(await enAsistente.getAttribute('aria-current'), 'step');
    assert.match(await enAsistente.textContent(), /venció/);
  } finally {
    await e.cerrar();
  }
});

test('actualizar desde ARCA: lo que ARCA tiene del comercio pasa al formulario y se guarda al confirmar', async () => {
  const e = await iniciar({ produccion: true, sinDatos: true });
  try {
    await e.orden({ persona: { wsid: 'ws_sr_constancia_inscripcion', cuit: CUIT_COMERCIO, datos: {
      datosGenerales: { razonSocial: 'ALMACEN EL SOL SRL', estadoClave: 'ACTIVO',
        domicilioFiscal: { direccion: 'SAN MARTIN 100', localidad: 'ROSARIO', descripcionProvincia: 'SANTA FE' } },
      datosMonotributo: { impuesto: { idImpuesto: 20, periodo: 202103 }, categoriaMonotributo: { descripcionCategoria: 'A VENTAS' } },
    } } });
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/configuracion');
    const form = p.getByRole('form', { name: 'Datos del comercio' });
    await form.getByRole('button', { name: 'Actualizar datos desde ARCA' }).click();
    const arca = p.getByRole('region', { name: 'Lo que ARCA tiene del comercio' });
    await arca.waitFor();
    assert.match(await arca.textContent(), /ALMACEN EL SOL SRL.*SAN MARTIN 100, ROSARIO, SANTA FE.*Responsable Monotributo/);
    assert.equal((await e.api('GET', '/api/configuracion')).json.datos.razon_social || '', '', 'traer no guarda');
    await arca.getByRole('button', { name: 'Usar estos datos' }).click();
    assert.equal(await form.getByLabel('Razón social').inputValue(), 'ALMACEN EL SOL SRL');
    await form.getByRole('button', { name: 'Guardar' }).click();
    await form.getByRole('status').filter({ hasText: 'Datos guardados.' }).waitFor();
    const datos = (await e.api('GET', '/api/configuracion')).json.datos;
    assert.equal(datos.razon_social, 'ALMACEN EL SOL SRL');
    assert.equal(datos.domicilio_comercial, 'SAN MARTIN 100, ROSARIO, SANTA FE');
  } finally {
    await e.cerrar();
  }
});

test('importación con una fila rechazada, y después deshacer', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, [['GET', '/api/importar/ultima'], ['GET', '/api/stock']]))) return;
    await e.api('POST', '/api/stock', { sku: 'A1', nombre: 'Arroz largo fino', categoria: 'Almacén', cantidad_stock: 5, precio: 900, unidad: 'un' });
    const planilla = join(e.casa, 'lista de precios.csv');
    // Windows-1252 as an old spreadsheet saves it; one update, one new, one refused.
    writeFileSync(planilla, Buffer.from('C\xf3digo;Descripci\xf3n;Precio;Stock\r\nA1;Arroz largo fino;$ 1.250,50;10\r\nB2;Fideos mo\xf1o;700;8\r\nC3;Aceite;sin precio;4\r\n', 'latin1'));
    const p = await e.contexto.newPage();
    const errores = erroresDeScript(p);
    await p.goto(e.url + '#/importar');
    await p.getByLabel('Planilla (.xlsx o .csv)').setInputFiles(planilla);
    const vista = p.getByRole('region', { name: 'Vista previa' });
    await vista.waitFor();
    assert.match(await vista.locator('.resumen-importar').textContent(), /1 nuevas · 1 actualizan · 1 rechazadas · 0 sin cambios/);
    const rechazada = vista.locator('tr.fila-error');
    assert.match(await rechazada.textContent(), /^4.*Rechazado.*el precio no es un número/);
    assert.match(await vista.locator('tr.fila-actualiza').textContent(), /Precio: \$ 900,00 → \$ 1\.250,50/);
    await vista.getByRole('button', { name: 'Rechazadas' }).click();
    assert.equal(await vista.locator('tbody tr').count(), 1);
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'importar-vista-previa');
    assert.equal((await e.api('GET', '/api/stock')).json.length, 1, 'la vista previa no guarda');

    await p.getByRole('button', { name: 'Importar 2 filas' }).click();
    await p.getByRole('status').filter({ hasText: 'Importación hecha: 1 nuevos, 1 actualizados, 1 rechazados' }).waitFor();
    const stock = Object.fromEntries((await e.api('GET', '/api/stock')).json.map((x) => [x.sku, x]));
    assert.deepEqual(Object.keys(stock).sort(), ['A1', 'B2']);
    assert.equal(stock.A1.precio, 1250.5);
    assert.equal(stock.B2.nombre, 'Fideos moño');

    const ultima = p.getByRole('region', { name: 'Última importación' });
    await ultima.getByText('«lista de precios.csv»').waitFor();
    await ultima.getByRole('button', { name: 'Deshacer la última importación' }).click();
    await p.getByRole('dialog', { name: 'Deshacer la última importación' }).getByRole('button', { name: 'Deshacer', exact: true }).click();
    await ultima.getByText('No hay ninguna importación para deshacer.').waitFor();
    const despues = (await e.api('GET', '/api/stock')).json;
    assert.deepEqual(despues.map((x) => [x.sku, x.precio, x.cantidad_stock]), [['A1', 900, 5]]);
    assert.deepEqual(errores, []);
  } finally {
    await e.cerrar();
  }
});

test('la planilla de ejemplo se importa tal cual, de productos y de clientes', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, [['GET', '/api/importar/ultima']]))) return;
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/importar');
    for (const [tipo, filas] of [['Productos', 3], ['Clientes', 2]]) {
      await p.getByLabel(tipo, { exact: true }).check();
      const [bajada] = await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: 'Bajar una planilla de ejemplo de ' + tipo.toLowerCase() }).click()]);
      const ruta = join(e.casa, bajada.suggestedFilename());
      await bajada.saveAs(ruta);
      await p.getByLabel('Planilla (.xlsx o .csv)').setInputFiles(ruta);
      const resumen = p.locator('.resumen-importar');
      await resumen.filter({ hasText: filas + ' nuevas · 0 actualizan · 0 rechazadas' }).waitFor();
    }
  } finally {
    await e.cerrar();
  }
});

test('panel del instalador: atajo oculto, contraseña, token enmascarado y paso a producción confirmado', async () => {
  const e = await iniciar({ enProceso: true });
  try {
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/ventas');
    await p.locator('main.pantalla#contenido').waitFor();
    assert.equal(await p.getByRole('link', { name: /instalador/i }).count(), 0, 'no figura en el menú');
    await p.keyboard.press('Control+Alt+Shift+KeyI');
    const d = p.getByRole('dialog', { name: 'Instalador' });
    await d.waitFor();
    await d.getByLabel('Contraseña del instalador').fill('otra');
    await d.getByRole('button', { name: 'Entrar' }).click();
    await d.getByRole('alert').filter({ hasText: 'Contraseña incorrecta.' }).waitFor();
    await d.getByLabel('Contraseña del instalador').fill(CLAVE_INSTALADOR);
    await d.getByRole('button', { name: 'Entrar' }).click();
    await d.locator('.token').waitFor();
    assert.equal(await d.locator('.token').textContent(), '••••••••6789');
    assert.ok(!(await p.content()).includes('token-de-las-pruebas-del-navegador'), 'el token entero nunca llega a la pantalla');
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'instalador');

    await d.getByLabel('Producción').check();
    await d.getByRole('button', { name: 'Cambiar el entorno' }).click();
    await d.locator('#err-entorno', { hasText: 'escribí PRODUCCION' }).waitFor();
    assert.equal((await e.api('GET', '/api/config')).json.produccion, false);
    await d.getByLabel('Para pasar a producción escribí PRODUCCION').fill('produccion ');
    await d.getByRole('button', { name: 'Cambiar el entorno' }).click();
    await d.getByText('Ahora factura en producción.').waitFor();
    assert.equal((await e.api('GET', '/api/config')).json.produccion, true);
    // Leaving ends the session on the service too.
    await d.getByRole('button', { name: 'Salir del panel' }).click();
    await d.getByLabel('Contraseña del instalador').waitFor();
  } finally {
    await e.cerrar();
  }
});

test('actualizaciones: versión nueva con sus novedades, descarga con su progreso y reinicio para instalar', async () => {
  const e = await iniciar({ enProceso: true, actualizacion: '9.9.9' });
  try {
    const p = await e.contexto.newPage();
    const errores = erroresDeScript(p);
    await p.goto(e.url + '#/actualizaciones');
    const nueva = p.getByRole('region', { name: 'Versión 9.9.9 disponible' });
    await nueva.waitFor();
    assert.match(await nueva.textContent(), /Recibos por WhatsApp\.\s*Arreglos en la caja\./);
    assert.equal(await p.locator('.version-actual').textContent(), (await e.api('GET', '/api/config')).json.version);
    // Held halfway: the screen shows how far it got and keeps answering.
    await e.orden({ retener: '/Tarvana_9.9.9.exe' });
    await nueva.getByRole('button', { name: 'Descargar' }).click();
    await nueva.getByRole('status').filter({ hasText: /Bajando (4\d|50) %/ }).waitFor({ timeout: 30000 });
    assert.equal(await nueva.getByRole('button', { name: 'Descargar' }).isDisabled(), true, 'sin segunda descarga');
    await e.orden({ soltar: true });
    await nueva.getByText('Lista para instalar la versión 9.9.9.').waitFor({ timeout: 60000 });
    assert.ok(await nueva.getByRole('button', { name: 'Reiniciar para instalar' }).isVisible());
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'actualizaciones');
    assert.deepEqual(errores, []);
  } finally {
    await e.cerrar();
  }
});
