import QtQuick

// The shield of the product, drawn so that it needs no image file.
Canvas {
    id: logo
    property real size: 30
    property color color: "white"
    width: Math.round(size * 0.8)
    height: Math.round(size)
    onColorChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d");
        const w = width, h = height;
        ctx.reset();
        ctx.fillStyle = logo.color;
        ctx.beginPath();
        ctx.moveTo(w * 0.5, 0);
        ctx.lineTo(w, h * 0.16);
        ctx.bezierCurveTo(w, h * 0.62, w * 0.78, h * 0.86, w * 0.5, h);
        ctx.bezierCurveTo(w * 0.22, h * 0.86, 0, h * 0.62, 0, h * 0.16);
        ctx.closePath();
        ctx.fill();
    }
}
