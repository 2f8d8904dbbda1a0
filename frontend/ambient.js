// The decorative glint on the wallpaper: at most one at a time, only while the window is in
// front and motion is welcome.
import { reducedMotion } from "./motion.js";

const between = (lo, hi) => lo + Math.random() * (hi - lo);

export function initAmbientEffects(layer) {
  let timer = 0;
  const allowed = () => document.visibilityState === "visible" && document.hasFocus() && !reducedMotion();

  function next(delay) {
    clearTimeout(timer);
    timer = setTimeout(run, delay);
  }

  function run() {
    if (!layer || !allowed() || !layer.animate) { next(between(18000, 40000)); return; }
    const glint = document.createElement("span");
    glint.className = "ambient-glint";
    const angle = between(-28, -12);
    const travel = between(40, 90);
    const peak = between(0.1, 0.16);
    glint.style.width = `${Math.round(between(48, 110))}px`;
    glint.style.left = `${Math.round(between(5, 85))}%`;
    glint.style.top = `${Math.round(between(5, 80))}%`;
    layer.append(glint);
    const from = `rotate(${angle}deg) translateX(0)`;
    const to = `rotate(${angle}deg) translateX(${travel}px)`;
    const anim = glint.animate(
      [{ opacity: 0, transform: from }, { opacity: peak, offset: 0.35 }, { opacity: 0, transform: to }],
      { duration: between(2800, 4500), easing: "cubic-bezier(.2,.7,.2,1)" },
    );
    anim.onfinish = () => { glint.remove(); next(between(18000, 40000)); };
  }

  next(between(8000, 16000));
}
