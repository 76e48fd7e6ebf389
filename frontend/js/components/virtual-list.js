// A windowed list: of `count` rows of one height, only those in view (and
// a few on each side) are in the document; two spacer rows stand for the
// rest, so the scroll bar and keyboard scrolling behave as over the whole
// list. Scrolling keeps the rows still in view and only adds and removes
// those at the edges. Each row tells assistive technology its place
// (aria-rowindex, from `firstIndex`).
//
// The list knows nothing of what a row shows: `render(i)` makes the
// element of row i, `onRange(first, last)` hears which rows are in the
// document after each paint.

// Rows kept in the document beyond each edge of the view.
const OVERSCAN = 8;
// After a jump to a place where no row of the window is (a drag of the
// scroll bar, a fast scroll, End), the frame makes only the rows in view
// and this many beyond each edge; the next frame, once the view has come
// to rest, adds the rest of OVERSCAN at the edges. A frame of a fast
// scroll then makes half the rows.
const JUMP_OVERSCAN = 2;

export class VirtualList {
  // `scroller`: the element that scrolls; `body`: the element the rows go
  // in (a tbody); `offsetTop()`: how far the first row starts below the
  // scroller's top (a table's sticky head); `spacer(cls)`: makes a spacer
  // row; `firstIndex`: the aria-rowindex of row 0.
  constructor({ scroller, body, rowHeight, render, onRange = () => {}, offsetTop = () => 0, spacer, firstIndex = 1 }) {
    this.scroller = scroller;
    this.body = body;
    this.rowHeight = rowHeight;
    this.render = render;
    this.onRange = onRange;
    this.offsetTop = offsetTop;
    this.makeSpacer = spacer || defaultSpacer;
    this.firstIndex = firstIndex;
    this.count = 0;
    this.rows = new Map();  // index → element now in the document
    this.first = 0;
    this.last = -1;
    this.spacerTop = null;
    this.spacerBottom = null;
    this.frameAsked = false;
    scroller.addEventListener("scroll", () => this.askFrame(), { passive: true });
    // A taller or shorter box shows more or fewer rows.
    new ResizeObserver(() => this.askFrame()).observe(scroller);
  }

  // A new list of `count` rows (of `rowHeight` px when given), painted
  // from the top.
  reset(count, rowHeight) {
    this.count = count;
    if (rowHeight) this.rowHeight = rowHeight;
    this.scroller.scrollTop = 0;
    this.spacerTop = null;
    this.paint(true);
  }

  // Rows of another height, the row at the top of the view kept there.
  setRowHeight(rowHeight) {
    if (rowHeight === this.rowHeight) return;
    const top = Math.max(0, this.scroller.scrollTop - this.offsetTop()) / this.rowHeight;
    this.rowHeight = rowHeight;
    if (this.count === 0) return;
    this.scroller.scrollTop = top > 0 ? this.offsetTop() + top * rowHeight : 0;
    this.paint(true);
  }

  // Puts `element` in place of every row (a note such as "nothing to show").
  showMessage(element) {
    this.count = 0;
    this.rows.clear();
    this.first = 0;
    this.last = -1;
    this.spacerTop = null;
    this.spacerBottom = null;
    this.body.replaceChildren(element);
  }

  // The element of row i when it is in the document.
  element(i) {
    return this.rows.get(i);
  }

  // Makes row i again, when it is in the document.
  repaint(i) {
    const old = this.rows.get(i);
    if (!old) return;
    const el = this.place(i);
    old.replaceWith(el);
  }

  askFrame() {
    if (this.frameAsked) return;
    this.frameAsked = true;
    requestAnimationFrame(() => {
      this.frameAsked = false;
      this.paint(false);
    });
  }

  // Puts in the document the rows that the scroll position shows;
  // `rebuild` replaces every row (new order or content), otherwise rows
  // still in view stay where they are and only those that come into view
  // are made.
  paint(rebuild) {
    if (this.count === 0) return;
    const h = this.rowHeight;
    const top = Math.max(0, this.scroller.scrollTop - this.offsetTop());
    const viewRows = Math.ceil((this.scroller.clientHeight || 600) / h);
    const around = (extra) => {
      const from = Math.max(0, Math.min(Math.floor(top / h) - extra, this.count - 1 - viewRows - 2 * extra));
      return [from, Math.min(this.count - 1, from + viewRows + 2 * extra)];
    };
    let [first, last] = around(OVERSCAN);
    if (!rebuild && this.spacerTop && first === this.first && last === this.last) return;
    const jump = rebuild || !this.spacerTop || first > this.last || last < this.first;
    if (jump && !rebuild) {
      [first, last] = around(JUMP_OVERSCAN);
      this.askFrame();
    }

    // A focused button whose row leaves the document would take the focus
    // with it: the scroller itself keeps it, so Tab goes on from the list.
    const scroller = this.scroller;
    const focusedRow = scroller.contains(document.activeElement)
      ? [...this.rows.values()].find((el) => el.contains(document.activeElement)) : null;
    const overlap = !rebuild && this.spacerTop && first <= this.last && last >= this.first;
    if (!overlap) {
      if (focusedRow) scroller.focus({ preventScroll: true });
      this.spacerTop = this.makeSpacer("spacer-top");
      this.spacerBottom = this.makeSpacer("spacer-bottom");
      const frag = document.createDocumentFragment();
      frag.appendChild(this.spacerTop);
      this.rows.clear();
      for (let i = first; i <= last; i++) frag.appendChild(this.place(i));
      frag.appendChild(this.spacerBottom);
      this.body.textContent = "";
      this.body.appendChild(frag);
    } else {
      for (let i = this.first; i <= this.last; i++) {
        if (i >= first && i <= last) continue;
        const el = this.rows.get(i);
        if (el === focusedRow) scroller.focus({ preventScroll: true });
        el?.remove();
        this.rows.delete(i);
      }
      const above = document.createDocumentFragment();
      for (let i = first; i < this.first; i++) above.appendChild(this.place(i));
      this.spacerTop.after(above);
      const below = document.createDocumentFragment();
      for (let i = this.last + 1; i <= last; i++) below.appendChild(this.place(i));
      this.spacerBottom.before(below);
    }
    // Through the style object: the page's policy refuses style attributes in markup.
    const topHeight = first * h + "px";
    const bottomHeight = (this.count - 1 - last) * h + "px";
    if (this.spacerTop.style.height !== topHeight) this.spacerTop.style.height = topHeight;
    if (this.spacerBottom.style.height !== bottomHeight) this.spacerBottom.style.height = bottomHeight;
    this.first = first;
    this.last = last;
    this.onRange(first, last);
  }

  // The element of row i, made and recorded as in the document.
  place(i) {
    const el = this.render(i);
    el.setAttribute("aria-rowindex", String(i + this.firstIndex));
    this.rows.set(i, el);
    return el;
  }
}

function defaultSpacer(cls) {
  const tr = document.createElement("tr");
  tr.className = "spacer " + cls;
  tr.setAttribute("aria-hidden", "true");
  // One cell: a spanning one would make columns of its own where the
  // narrow layout hides some.
  tr.appendChild(document.createElement("td"));
  return tr;
}
