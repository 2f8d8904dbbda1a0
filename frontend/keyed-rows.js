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

// syncRows for rows made from markup: markup(item) gives one row's element. A kept row takes the
// fresh content and class only when they changed, so an unchanged row keeps its focus and
// transitions. Answers how many rows were made.
export function syncMarkupRows(list, rows, items, markup) {
  const element = (item) => {
    const holder = list.ownerDocument.createElement("div");
    holder.innerHTML = String(markup(item));
    return holder.firstElementChild;
  };
  const made = new Set();
  const create = (item) => { const row = element(item); made.add(row); return row; };
  const fill = (row, item) => {
    if (made.has(row)) return;
    const fresh = element(item);
    if (row.innerHTML !== fresh.innerHTML) row.innerHTML = fresh.innerHTML;
    if (row.className !== fresh.className) row.className = fresh.className;
  };
  syncRows(list, rows, items, create, fill);
  return made.size;
}
