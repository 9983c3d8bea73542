#!/usr/bin/python3
# Draws the images of the project's own "Default" skin (small PNGs) into frameworklib/data/Skins/Default.
# Run once after changing a picture here; the results are committed.
import os
import sys

from PIL import Image, ImageDraw, ImageFont

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frameworklib", "data", "Skins", "Default")
QVF = os.path.join(ROOT, "QVF")
# The skin's captions: "Arial" of Fonts.txt is Liberation Sans on this machine; MEDIUM is the side panel's size.
CAPTION_FACE = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"
MEDIUM_PX = 18


def save(img, name, folder=QVF):
    os.makedirs(folder, exist_ok=True)
    img.save(os.path.join(folder, name + ".png"), optimize=True)


def rounded(size, fill, outline, radius=8, width=2):
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([0, 0, size[0] - 1, size[1] - 1], radius=radius, fill=fill, outline=outline, width=width)
    return img


def main():
    save(Image.new("RGBA", (800, 600), (212, 220, 228, 255)), "BackGround")
    buttons = {
        1: {"disabled": (200, 200, 200), "enabled": (240, 240, 240), "pressed": (120, 160, 220), "hilight": (255, 200, 80)},
        2: {"disabled": (190, 195, 205), "enabled": (225, 235, 250), "pressed": (90, 130, 200), "hilight": (255, 170, 60)},
    }
    for variant, states in buttons.items():
        for state, colour in states.items():
            save(rounded((40, 40), colour + (255,), (60, 60, 60, 255)), "Button%d_%s" % (variant, state))
    for variant in (1, 2):
        save(rounded((40, 30), (210, 210, 210, 255), (120, 120, 120, 255), 4), "InputField%d_disabled" % variant)
        save(rounded((40, 30), (255, 255, 255, 255), (40, 40, 40, 255), 4), "InputField%d_enabled" % variant)
        save(rounded((40, 40), (0, 0, 0, 0), (80, 80, 80, 255), 6), "Rect%d_empty" % variant)
        save(rounded((40, 40), (235, 238, 242, 255), (80, 80, 80, 255), 6), "Rect%d_filled" % variant)
    for variant in (1, 2, 3):
        save(rounded((40, 40), (0, 0, 0, 0), (100, 100, 100, 255), 4, variant), "Bevel%d_empty" % variant)
        save(rounded((40, 40), (228, 230, 234, 255), (100, 100, 100, 255), 4, variant), "Bevel%d_filled" % variant)
    save(Image.new("RGBA", (800, 600), (0, 0, 0, 30)), "Popup_ground")
    save(rounded((40, 40), (250, 250, 250, 255), (70, 70, 70, 255), 8, 2), "Popup_frame")
    message_boxes()
    save(Image.new("RGBA", (40, 2), (150, 150, 150, 255)), "Popup_separator")
    keyboard()

    save(rounded((40, 40), (90, 90, 90, 255), (60, 60, 60, 255), 6), "Scrollbar_container")
    for name, points in (("up", [(6, 2), (11, 9), (1, 9)]), ("down", [(1, 2), (11, 2), (6, 9)]),
                         ("left", [(2, 6), (9, 1), (9, 11)]), ("right", [(2, 1), (9, 6), (2, 11)])):
        img = Image.new("RGBA", (12, 12), (0, 0, 0, 0))
        ImageDraw.Draw(img).polygon(points, fill=(0, 0, 0, 255))
        save(img, "Scrollbar_" + name)
    grip = Image.new("RGBA", (10, 8), (0, 0, 0, 0))
    for x in (1, 4, 7):
        ImageDraw.Draw(grip).line([(x, 0), (x, 7)], fill=(60, 60, 60, 255))
    save(grip, "Scrollbar_handle_h")
    save(grip.rotate(90, expand=True), "Scrollbar_handle")

    # LED images are saturated so that hue recolouring can turn them into any colour.
    led = Image.new("RGBA", (14, 6), (0, 0, 0, 0))
    ImageDraw.Draw(led).rounded_rectangle([0, 0, 13, 5], radius=2, fill=(230, 40, 40, 255))
    save(led, "Button_led")
    vled = Image.new("RGBA", (6, 22), (0, 0, 0, 0))
    ImageDraw.Draw(vled).rounded_rectangle([0, 0, 5, 21], radius=2, fill=(230, 40, 40, 255))
    save(vled, "Button_vled")
    ball = Image.new("RGBA", (34, 34), (0, 0, 0, 0))
    d = ImageDraw.Draw(ball)
    d.ellipse([1, 1, 32, 32], fill=(200, 30, 30, 255), outline=(120, 10, 10, 255), width=2)
    d.ellipse([9, 7, 18, 14], fill=(250, 140, 140, 255))
    save(ball, "Led_Round")

    lock = Image.new("RGBA", (12, 14), (0, 0, 0, 0))
    d = ImageDraw.Draw(lock)
    d.arc([2, 0, 9, 9], 180, 360, fill=(0, 0, 0, 255), width=2)
    d.rectangle([0, 6, 11, 13], fill=(0, 0, 0, 255))
    save(lock, "Button_lock")
    menu = Image.new("RGBA", (12, 8), (0, 0, 0, 0))
    ImageDraw.Draw(menu).polygon([(0, 0), (11, 0), (6, 7)], fill=(0, 0, 0, 255))
    save(menu, "Button_menu")
    clock = Image.new("RGBA", (12, 12), (0, 0, 0, 0))
    d = ImageDraw.Draw(clock)
    d.ellipse([0, 0, 11, 11], outline=(0, 0, 0, 255), width=2)
    d.line([(6, 6), (6, 2)], fill=(0, 0, 0, 255), width=1)
    d.line([(6, 6), (9, 6)], fill=(0, 0, 0, 255), width=1)
    save(clock, "Button_clock")

    page_images()
    panel_images()
    boot_images()

    with open(os.path.join(ROOT, "Fonts.txt"), "w") as f:
        f.write("DEFAULT,Arial,-16\nTINY,Arial,-11\nSMALL,Arial,-13\nMEDIUM,Arial,-%d\n"
                "BIG,Arial,-24\nHUGE,Arial,-32\nBOOT,DejaVu Sans Condensed,-14\n" % MEDIUM_PX)
    fonts = os.path.join(ROOT, "Fonts")
    os.makedirs(fonts, exist_ok=True)
    link = os.path.join(fonts, "DejaVuSansCondensed.ttf")
    if not os.path.lexists(link):
        os.symlink("/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf", link)


def message_boxes():
    # Message boxes: a dimming ground over the screen and a frame with the kind's sign on the left; the text
    # goes into the frame's area at (300, 165), 430 x 180, the subtitle above (725, 330).
    for name, fill, frame, sign in (("Error", (255, 228, 228), (180, 0, 0), "!"),
                                    ("Info", (228, 236, 255), (0, 70, 180), "i"),
                                    ("Confirm", (236, 255, 228), (0, 130, 0), "?")):
        save(Image.new("RGBA", (800, 600), frame + (40,)), name + "_ground")
        img = rounded((760, 360), fill + (255,), frame + (255,), 16, 4)
        d = ImageDraw.Draw(img)
        d.ellipse([70, 110, 230, 270], fill=frame + (255,))
        if sign == "!":
            d.rectangle([142, 130, 158, 215], fill=(255, 255, 255, 255))
            d.ellipse([141, 228, 159, 246], fill=(255, 255, 255, 255))
        elif sign == "i":
            d.ellipse([141, 132, 159, 150], fill=(255, 255, 255, 255))
            d.rectangle([142, 165, 158, 250], fill=(255, 255, 255, 255))
        else:
            d.arc([110, 130, 190, 205], 200, 90, fill=(255, 255, 255, 255), width=16)
            d.rectangle([142, 195, 158, 220], fill=(255, 255, 255, 255))
            d.ellipse([141, 230, 159, 248], fill=(255, 255, 255, 255))
        save(img, name + "_frame")


def keyboard():
    # The keyboard's and the floating pages' pictures.
    save(rounded((40, 40), (236, 240, 246, 255), (70, 70, 70, 255), 10, 2), "Floating_ground")
    bks = Image.new("RGBA", (40, 28), (0, 0, 0, 0))
    d = ImageDraw.Draw(bks)
    d.polygon([(0, 14), (12, 1), (39, 1), (39, 27), (12, 27)], fill=(40, 40, 40, 255))
    d.line([(18, 8), (30, 20)], fill=(255, 255, 255, 255), width=3)
    d.line([(18, 20), (30, 8)], fill=(255, 255, 255, 255), width=3)
    save(bks, "Keyboard_bks")
    enter = Image.new("RGBA", (36, 36), (0, 0, 0, 0))
    d = ImageDraw.Draw(enter)
    d.line([(30, 4), (30, 22), (10, 22)], fill=(40, 40, 40, 255), width=5)
    d.polygon([(2, 22), (13, 12), (13, 32)], fill=(40, 40, 40, 255))
    save(enter, "Keyboard_enter")
    close = Image.new("RGBA", (40, 40), (0, 0, 0, 0))
    d = ImageDraw.Draw(close)
    d.ellipse([1, 1, 38, 38], fill=(120, 120, 120, 255))
    d.line([(12, 12), (28, 28)], fill=(255, 255, 255, 255), width=4)
    d.line([(12, 28), (28, 12)], fill=(255, 255, 255, 255), width=4)
    save(close, "Icon_CloseWnd")


def page_images():
    # Images the pages name, in the skin's own folder; each page adds its own here.
    ink = (40, 40, 40, 255)
    back = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    d = ImageDraw.Draw(back)
    d.polygon([(6, 24), (22, 10), (22, 18), (42, 18), (42, 30), (22, 30), (22, 38)], fill=ink)
    save(back, "Icon_Back", ROOT)
    settings = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    d = ImageDraw.Draw(settings)
    for angle in range(0, 360, 45):
        d.pieslice([4, 4, 43, 43], angle - 10, angle + 10, fill=ink)
    d.ellipse([10, 10, 37, 37], fill=ink)
    d.ellipse([18, 18, 29, 29], fill=(0, 0, 0, 0))
    save(settings, "Icon_Settings", ROOT)
    inkset = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    d = ImageDraw.Draw(inkset)
    for i, colour in enumerate(((0, 160, 220), (210, 0, 120), (240, 210, 0), (30, 30, 30))):
        d.ellipse([4 + i * 10, 14 + (i % 2) * 6, 18 + i * 10, 32 + (i % 2) * 6], fill=colour + (255,))
    save(inkset, "Icon_Inkset", ROOT)
    key = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    d = ImageDraw.Draw(key)
    d.ellipse([4, 14, 24, 34], outline=ink, width=5)
    d.rectangle([22, 22, 44, 26], fill=ink)
    d.rectangle([34, 26, 38, 32], fill=ink)
    d.rectangle([40, 26, 44, 34], fill=ink)
    save(key, "Icon_Key", ROOT)
    parameters = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    d = ImageDraw.Draw(parameters)
    for i, x in enumerate((12, 24, 36)):
        d.line([(x, 6), (x, 42)], fill=ink, width=3)
        y = (30, 14, 24)[i]
        d.rectangle([x - 5, y - 3, x + 5, y + 3], fill=ink)
    save(parameters, "Icon_Parameters", ROOT)
    mechanical_images(ink)
    home_page_images()
    printing_page_images()


def icon(draw):
    # A 48 x 48 icon drawn by draw(ImageDraw, ink).
    img = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    draw(ImageDraw.Draw(img), (40, 40, 40, 255))
    return img


def banner(text, fill, size=(180, 60), caption=False):
    # A labelled plate of the start page (its pictures have their words drawn in); a caption is in the skin's
    # caption font, read at arm's length like the buttons' own captions.
    img = rounded(size, fill + (255,), (40, 40, 40, 255), 10, 3)
    d = ImageDraw.Draw(img)
    if caption:
        d.text((size[0] / 2, size[1] / 2), text, fill=(255, 255, 255, 255),
               font=ImageFont.truetype(CAPTION_FACE, MEDIUM_PX), anchor="mm")
        return img
    box = d.textbbox((0, 0), text)
    d.text(((size[0] - box[2]) // 2, (size[1] - box[3]) // 2), text, fill=(255, 255, 255, 255))
    return img


def home_page_images():
    # The start page, the home page and the media page (the jog bar and the emergency sign are the panel's).
    save(banner("Initialize", (0, 140, 60), caption=True), "Initialize", ROOT)
    save(banner("Maintenance", (70, 90, 130), (120, 50), caption=True), "Maintenance", ROOT)
    save(banner("HALT", (200, 120, 0), (140, 140)), "Halt", ROOT)
    save(banner("SAFETY BUS", (150, 0, 150), (140, 140)), "SafetyBusBroken", ROOT)
    save(icon(lambda d, ink: [d.rectangle([12, 8, 20, 40], fill=ink), d.rectangle([28, 8, 36, 40], fill=ink)]),
         "Icon_Pause", ROOT)
    save(icon(lambda d, ink: d.polygon([(12, 6), (40, 24), (12, 42)], fill=ink)), "Icon_Play", ROOT)
    save(icon(lambda d, ink: [d.ellipse([4, 4, 43, 43], fill=(200, 30, 30, 255)),
                              d.rectangle([14, 14, 33, 33], fill=(255, 255, 255, 255))]), "Icon_Abort", ROOT)
    save(icon(lambda d, ink: [d.arc([6, 8, 41, 43], 300, 240, fill=ink, width=5),
                              d.rectangle([21, 2, 26, 24], fill=ink)]), "Icon_Poweroff", ROOT)
    save(icon(lambda d, ink: [d.ellipse([4, 4, 43, 43], outline=ink, width=4), d.ellipse([21, 10, 27, 16], fill=ink),
                              d.rectangle([21, 20, 27, 38], fill=ink)]), "Icon_Info", ROOT)
    save(icon(lambda d, ink: [d.line([(10, 38), (30, 18)], fill=ink, width=6),
                              d.ellipse([24, 6, 42, 24], outline=ink, width=5)]), "Icon_Maint", ROOT)
    save(icon(lambda d, ink: [d.ellipse([4, 8, 20, 40], outline=ink, width=4),
                              d.rectangle([12, 8, 42, 40], outline=ink, width=4)]), "Icon_Media", ROOT)
    save(icon(lambda d, ink: [d.polygon([(24, 4), (36, 26), (12, 26)], fill=(0, 120, 220, 255)),
                              d.ellipse([12, 16, 36, 40], fill=(0, 120, 220, 255))]), "Icon_Cleaning", ROOT)
    save(icon(lambda d, ink: [d.polygon([(24, 4), (40, 22), (30, 22), (30, 42), (18, 42), (18, 22), (8, 22)],
                                        fill=ink)]), "Icon_BeltBack", ROOT)
    save(icon(lambda d, ink: [d.rectangle([20, 6, 28, 42], fill=ink), d.rectangle([6, 20, 42, 28], fill=ink)]),
         "Icon_Add", ROOT)
    save(icon(lambda d, ink: [d.rectangle([8, 8, 40, 13], fill=ink), d.rectangle([12, 16, 36, 42], outline=ink,
                                                                                 width=4)]), "Icon_Trash", ROOT)
    save(Image.new("RGBA", (800, 4), (90, 90, 90, 255)), "Tab_Separator", ROOT)


def printing_page_images():
    # The printing pages, the standby picture, the status-and-controls bar and the media side panel.
    clear = (0, 0, 0, 0)
    red, blue, orange = (200, 30, 30, 255), (0, 90, 220, 255), (230, 130, 0, 255)
    standby = Image.new("RGBA", (800, 600), (30, 40, 60, 255))
    d = ImageDraw.Draw(standby)
    d.ellipse([340, 240, 460, 360], outline=(120, 160, 220, 255), width=8)
    d.rectangle([396, 220, 404, 300], fill=(120, 160, 220, 255))
    save(standby, "BackGround-Standby", ROOT)
    tab = rounded((48, 40), (230, 230, 230, 255), (90, 90, 90, 255), 6, 2)
    d = ImageDraw.Draw(tab)
    d.line([14, 10, 34, 30], fill=(90, 90, 90, 255), width=4)
    d.line([34, 10, 14, 30], fill=(90, 90, 90, 255), width=4)
    save(tab, "Tab_Close", ROOT)
    # Tinted by their specs: drawn in one opaque colour.
    save(icon(lambda d, ink: [d.rectangle([20, 4, 28, 34], outline=ink, width=3),
                              d.ellipse([14, 28, 34, 46], fill=ink)]), "Icon_Temperature", ROOT)
    save(icon(lambda d, ink: [d.polygon([(24, 4), (10, 28), (38, 28)], fill=ink), d.ellipse([10, 16, 38, 44], fill=ink)]),
         "Icon_Humidity", ROOT)
    save(icon(lambda d, ink: [d.arc([4, 10, 44, 50], 200, 340, fill=ink, width=5),
                              d.line([(24, 30), (38, 16)], fill=red, width=4)]), "Icon_Speed", ROOT)
    save(icon(lambda d, ink: [d.rectangle([4, 20, 44, 28], fill=ink), d.line([(4, 34), (44, 34)], fill=red, width=4),
                              d.polygon([(24, 6), (34, 16), (14, 16)], fill=red)]), "Icon_FabricEnd", ROOT)
    save(icon(lambda d, ink: [d.line([(4, 16), (24, 30), (44, 16)], fill=ink, width=5),
                              d.polygon([(24, 32), (34, 44), (14, 44)], fill=red)]), "Icon_FabricDrop", ROOT)
    save(icon(lambda d, ink: [d.line([(28, 4), (16, 24), (30, 24), (18, 44)], fill=orange, width=5)]),
         "Icon_Discharge", ROOT)
    save(icon(lambda d, ink: [d.ellipse([8, 8, 40, 40], outline=ink, width=5), d.polygon([(36, 2), (44, 14), (30, 14)],
                                                                                       fill=ink)]), "Icon_Roll_Loop", ROOT)
    save(icon(lambda d, ink: [d.ellipse([8, 8, 40, 40], fill=red), d.ellipse([16, 16, 32, 32], fill=clear)]),
         "Icon_Warm", ROOT)
    save(icon(lambda d, ink: [d.ellipse([8, 8, 40, 40], fill=blue), d.ellipse([16, 16, 32, 32], fill=clear)]),
         "Icon_Cold", ROOT)
    save(icon(lambda d, ink: [d.rectangle([8, 10 + 12 * i, 40, 14 + 12 * i], fill=ink) for i in range(3)]),
         "Icon_Options", ROOT)
    save(icon(lambda d, ink: [d.rectangle([4, 16, 44, 32], outline=ink, width=3),
                              d.line([(4, 24), (14, 24)], fill=orange, width=5),
                              d.line([(34, 24), (44, 24)], fill=orange, width=5)]), "icon_selvedge5", ROOT)
    save(icon(lambda d, ink: [d.line([(10 + 10 * i, 40), (14 + 10 * i, 8)], fill=red, width=4) for i in range(3)]),
         "Icon_Dryer", ROOT)
    save(icon(lambda d, ink: [d.polygon([(24, 4), (2, 44), (46, 44)], fill=(240, 190, 0, 255), outline=ink),
                              d.rectangle([22, 16, 26, 32], fill=ink), d.rectangle([22, 36, 26, 40], fill=ink)]),
         "Icon_Warning", ROOT)
    save(icon(lambda d, ink: [d.rectangle([8, 18, 40, 30], outline=ink, width=3),
                              d.line([(8, 40), (40, 8)], fill=red, width=5)]), "Icon_No_Grip", ROOT)
    for name, points in (("Icon_MediaFeed_Less", [(6, 15), (24, 3), (24, 27)]),
                         ("Icon_MediaFeed_More", [(45, 15), (27, 3), (27, 27)])):
        img = Image.new("RGBA", (51, 30), clear)
        d = ImageDraw.Draw(img)
        d.rectangle([2, 12, 48, 18], fill=(40, 40, 40, 255))
        d.polygon(points, fill=(40, 40, 40, 255))
        save(img, name, ROOT)


def mechanical_images(ink):
    # The mechanical parameters tree, its keypads and the winder test controls (their arrows are the jog bar's).
    clear = (0, 0, 0, 0)
    # The tree marks also fold the heads layout page's sections (the heads pages need no image of their own).
    for name, points in (("Tree_Closed", [(4, 2), (14, 9), (4, 16)]), ("Tree_Open", [(2, 5), (16, 5), (9, 15)])):
        img = Image.new("RGBA", (18, 18), clear)
        ImageDraw.Draw(img).polygon(points, fill=ink)
        save(img, name, ROOT)
    for direction in ("up", "down"):
        img = Image.new("RGBA", (32, 32), clear)
        d = ImageDraw.Draw(img)
        d.rectangle([6, 13, 25, 19], fill=ink)  # the head carriage
        tip, base = (2, 10) if direction == "up" else (29, 21)
        d.polygon([(16, tip), (24, base), (8, base)], fill=ink)
        save(img, "Icon_Heads_" + direction, ROOT)



def panel_images():
    # The main panel's own pictures: ink drops (white, tinted by their spec), their state overlays and
    # warnings, the status LEDs, the jog bar's arrows and the yes/no box icons.
    ink = (40, 40, 40, 255)
    drop = Image.new("RGBA", (40, 56), (0, 0, 0, 0))
    d = ImageDraw.Draw(drop)
    d.polygon([(20, 2), (6, 30), (34, 30)], fill=(255, 255, 255, 255))
    d.ellipse([5, 18, 35, 52], fill=(255, 255, 255, 255), outline=(120, 120, 120, 255), width=2)
    save(drop, "Icon_InkDrop", ROOT)
    overlays = {"InkBig_Closed": (90, 90, 90), "InkBig_Disabled": (200, 0, 0), "InkBig_Cleaning": (0, 120, 220),
                "InkBig_Warmup": (230, 130, 0)}
    for name, colour in overlays.items():
        img = Image.new("RGBA", (40, 56), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        if name == "InkBig_Closed":
            d.rectangle([8, 34, 32, 50], fill=colour + (255,))
            d.arc([12, 22, 28, 42], 180, 360, fill=colour + (255,), width=4)
        elif name == "InkBig_Disabled":
            d.line([6, 50, 34, 10], fill=colour + (255,), width=5)
        elif name == "InkBig_Cleaning":
            for x in (10, 20, 30):
                d.line([x, 36, x, 52], fill=colour + (255,), width=3)
        else:
            d.ellipse([10, 30, 30, 50], outline=colour + (255,), width=4)
        save(img, name, ROOT)
    warnings = {"Icon_Temp_Low": (0, 90, 220), "Icon_Temp_High": (220, 40, 0), "Icon_Pressure_Low": (0, 90, 220),
                "Icon_Pressure_High": (220, 40, 0), "Icon_LowInk": (230, 160, 0)}
    for name, colour in warnings.items():
        img = Image.new("RGBA", (40, 56), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        if name.startswith("Icon_Temp"):
            d.rectangle([16, 6, 24, 38], outline=ink, width=2)
            d.ellipse([10, 34, 30, 54], fill=colour + (255,), outline=ink, width=2)
        elif name.startswith("Icon_Pressure"):
            d.ellipse([2, 10, 38, 46], outline=ink, width=3)
            d.line([20, 28, 32 if name.endswith("High") else 8, 16], fill=colour + (255,), width=4)
        else:
            d.polygon([(20, 4), (2, 50), (38, 50)], fill=colour + (255,), outline=ink)
            d.rectangle([18, 18, 22, 36], fill=ink)
            d.rectangle([18, 40, 22, 45], fill=ink)
        save(img, name, ROOT)
    head = Image.new("RGBA", (12, 14), (0, 0, 0, 0))
    ImageDraw.Draw(head).rounded_rectangle([0, 0, 11, 13], radius=3, fill=(255, 255, 255, 255),
                                           outline=(60, 60, 60, 255))
    save(head, "Led_PrintHead", ROOT)
    emergency = Image.new("RGBA", (120, 120), (0, 0, 0, 0))
    d = ImageDraw.Draw(emergency)
    d.ellipse([0, 0, 119, 119], fill=(255, 220, 0, 255))
    d.ellipse([20, 20, 99, 99], fill=(210, 0, 0, 255))
    save(emergency, "Emergency", ROOT)
    arrows = {"Arrow_up": [(24, 6), (42, 38), (6, 38)], "Arrow_down": [(6, 10), (42, 10), (24, 42)],
              "Arrow_left": [(6, 24), (38, 6), (38, 42)], "Arrow_right": [(10, 6), (42, 24), (10, 42)]}
    for name, points in arrows.items():
        img = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
        ImageDraw.Draw(img).polygon(points, fill=ink)
        save(img, name, ROOT)
        if name in ("Arrow_up", "Arrow_down"):
            save(img.resize((24, 24), Image.LANCZOS), name + "_small", ROOT)
    home = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    d = ImageDraw.Draw(home)
    d.polygon([(24, 6), (44, 24), (4, 24)], fill=ink)
    d.rectangle([10, 24, 38, 42], fill=ink)
    d.rectangle([20, 30, 28, 42], fill=(0, 0, 0, 0))
    save(home, "Icon_Home", ROOT)
    for name, sign in (("Icon_more", "+"), ("Icon_less", "-")):
        img = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        d.rectangle([8, 20, 40, 28], fill=ink)
        if sign == "+":
            d.rectangle([20, 8, 28, 40], fill=ink)
        save(img, name, ROOT)
    cancel = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    d = ImageDraw.Draw(cancel)
    d.line([10, 10, 38, 38], fill=(200, 0, 0, 255), width=7)
    d.line([38, 10, 10, 38], fill=(200, 0, 0, 255), width=7)
    save(cancel, "Icon_Cancel")
    ok = Image.new("RGBA", (48, 48), (0, 0, 0, 0))
    ImageDraw.Draw(ok).line([(8, 26), (20, 38), (40, 10)], fill=(0, 150, 0, 255), width=7)
    save(ok, "Icon_OK")

# The machine models' boot pictures (the model table's names): the start page's background, the machine's outline
# on the skin's background colour, clear of the start page's buttons (left), its status lines (bottom) and the
# heads' map (bottom right). Belt machines lay the fabric on a belt loop, machines with built-in rolls wind it from
# one roll to the other, the older machines feed it from a roll below the bed.
BOOT_MODELS = [("zod", "ZOD", "bed"), ("vu6", "VU6", "bed"), ("zod2", "ZOD2", "bed"), ("derodu", "DERodu", "bed"),
               ("vi5vuv", "VI5vuv", "bed"), ("vu6evo", "VU6evo", "bed"), ("vi7", "VI7", "bed"), ("va4", "VA4", "bed"),
               ("re3", "RE3", "rolls"), ("va4x", "VA4x", "bed"), ("va4_16", "VA4'16", "rolls"),
               ("va4evo17", "VA4evo'17", "rolls"), ("minitessa", "MiniTessa", "belt"), ("zod20", "ZOD'20", "belt"),
               ("va3vaz", "VA3vaz", "rolls")]


def boot_images():
    line = (70, 85, 105, 255)
    fill = (190, 200, 212, 255)
    try:
        title = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 34)
    except OSError:
        title = ImageFont.load_default()
    for tag, name, kind in BOOT_MODELS:
        img = Image.new("RGBA", (800, 600), (212, 220, 228, 255))
        d = ImageDraw.Draw(img)
        left, right, top = 330, 770, 300
        # Legs and the body with its bed.
        for x in (left + 20, right - 20):
            d.rectangle([x - 6, top + 110, x + 6, top + 200], fill=line)
        d.rounded_rectangle([left, top + 40, right, top + 110], radius=10, fill=fill, outline=line, width=3)
        # The beam and the carriage with its heads.
        d.rectangle([left - 10, top, right + 10, top + 14], fill=fill, outline=line, width=3)
        d.rounded_rectangle([left + 150, top - 18, left + 250, top + 40], radius=6, fill=(150, 165, 185, 255),
                            outline=line, width=3)
        for i in range(6):
            d.rectangle([left + 160 + 14 * i, top + 40, left + 168 + 14 * i, top + 50], fill=line)
        if kind == "belt":
            # The belt loop round its two rollers, the fabric roll before it.
            d.rounded_rectangle([left - 5, top + 112, right + 5, top + 160], radius=24, outline=line, width=4)
            d.ellipse([left - 60, top + 120, left - 20, top + 160], fill=fill, outline=line, width=3)
        elif kind == "rolls":
            d.ellipse([left - 55, top + 70, left - 5, top + 120], fill=fill, outline=line, width=3)
            d.ellipse([right + 5, top + 70, right + 55, top + 120], fill=fill, outline=line, width=3)
            d.line([left - 30, top + 70, left, top + 45], fill=line, width=3)
            d.line([right + 30, top + 70, right, top + 45], fill=line, width=3)
        else:
            d.ellipse([left + 40, top + 130, left + 100, top + 190], fill=fill, outline=line, width=3)
            d.line([left + 100, top + 160, left + 160, top + 110], fill=line, width=3)
        box = d.textbbox((0, 0), name, font=title)
        d.text(((left + right - box[2]) // 2, top - 90), name, fill=line, font=title)
        save(img, "boot_" + tag, ROOT)


if __name__ == "__main__":
    sys.exit(main())
