// In-memory, accent-folded search over a list (the catalogue, the customer book). The folded
// text of each item is computed once, so a keystroke only scans plain strings.
import { plegar } from './comun.js';

// `textos(item)` gives the searchable texts of an item: its code, its name, then the rest.
export function indexar(lista, textos) {
  return lista.map((item) => {
    const t = textos(item);
    return { item, codigo: plegar(t[0]), nombre: plegar(t[1]), clave: plegar(t.join(' ')) };
  });
}

// Items holding every word of `texto`; those whose code or name starts with the first word come
// first. Stops scanning once the first group is full.
export function buscar(indice, texto, limite = 50) {
  const palabras = plegar(texto).split(/\s+/).filter(Boolean);
  if (!palabras.length) return [];
  const primera = palabras[0];
  const delante = [], resto = [];
  for (let i = 0; i < indice.length && delante.length < limite; i++) {
    const e = indice[i];
    let ok = true;
    for (let k = 0; k < palabras.length; k++) {
      if (e.clave.indexOf(palabras[k]) < 0) { ok = false; break; }
    }
    if (!ok) continue;
    if (e.codigo.startsWith(primera) || e.nombre.startsWith(primera)) delante.push(e.item);
    else if (resto.length < limite) resto.push(e.item);
  }
  return delante.concat(resto).slice(0, limite);
}
