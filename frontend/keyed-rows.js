// A list whose rows are kept across updates, one element per item id, so that focus, scroll and
// running transitions survive a refresh.

// Brings the children of `list` to the order of `items`, with `rows` (id -> element) kept in step:
// rows of ids that are gone are removed, new ones made by create(item), each filled by fill(row, item).
export function syncRows(list, rows, items, create, fill) {
  const ids = new Set(items.map((item) => item.id));
  for (const [id, row] of rows) if (!ids.has(id)) { row.remove(); rows.delete(id); }
  let previous = null;
  for (const item of items) {
    let row = rows.get(item.id);
    if (!row) { row = create(item); rows.set(item.id, row); }
    const place = previous ? previous.nextSibling : list.firstChild;
    if (place !== row) list.insertBefore(row, place);
    fill(row, item);
    previous = row;
  }
}
