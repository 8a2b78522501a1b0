/*
 * Folds window messages into keyboard and mouse state, and compares whole states to find what
 * changed. ProcessMessage alters the state as messages arrive; the trackers see only the snapshots
 * given to Update. A key that goes down and up between two snapshots therefore leaves no trace.
 */
#include "Platform/Input.h"

namespace
{
// Shift's side is told by the scan code in bits 16 to 23, as the right Shift does not set the
// extended bit; Control and Alt use that bit.
std::uint8_t SidedKey(std::uint64_t key, std::int64_t lParam)
{
    const bool extended = (lParam & KeyExtendedBit) != 0;
    switch (key)
    {
    case Vk::Shift:
        return ((lParam >> 16) & 0xFF) == ScanRightShift ? Vk::RShift : Vk::LShift;
    case Vk::Control:
        return extended ? Vk::RControl : Vk::LControl;
    case Vk::Menu:
        return extended ? Vk::RMenu : Vk::LMenu;
    default:
        return static_cast<std::uint8_t>(key & 0xFF);
    }
}

ButtonStateTracker::ButtonState Transition(bool now, bool before)
{
    if (now) return before ? ButtonStateTracker::HELD : ButtonStateTracker::PRESSED;
    return before ? ButtonStateTracker::RELEASED : ButtonStateTracker::UP;
}
} // namespace

void Keyboard::ProcessMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam)
{
    switch (message)
    {
    case Msg::ActivateApp:
        // A key let go while another program has the focus sends no key-up here and would stay
        // down.
        Reset();
        return;
    case Msg::KeyDown:
    case Msg::SysKeyDown:
        m_state.down.set(SidedKey(wParam, lParam));
        return;
    case Msg::KeyUp:
    case Msg::SysKeyUp:
        m_state.down.reset(SidedKey(wParam, lParam));
        return;
    default:
        return;
    }
}

void KeyboardStateTracker::Update(const KeyboardState& state)
{
    // Down now and not before is pressed; the reverse is released. A held key is in neither set.
    pressed.down = state.down & ~lastState.down;
    released.down = ~state.down & lastState.down;
    // Last, since both lines above need the previous state.
    lastState = state;
}

void Mouse::ProcessMessage(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam)
{
    // Signed, because a captured pointer can be left of or above the window: 0xFFFF is -1.
    const auto pointX = static_cast<std::int16_t>(LowWord(static_cast<std::uint64_t>(lParam)));
    const auto pointY = static_cast<std::int16_t>(HighWord(static_cast<std::uint64_t>(lParam)));
    switch (message)
    {
    case Msg::ActivateApp:
        if (wParam == 0)
            m_state.leftButton = m_state.middleButton = m_state.rightButton = m_state.xButton1 =
                m_state.xButton2 = false;
        return;
    case Msg::Input:
        if (m_mode == MouseMode::Relative)
        {
            // lParam packs two signed 32-bit steps, x in the low half and y in the high half.
            m_relativeX += static_cast<std::int32_t>(static_cast<std::uint32_t>(lParam & 0xFFFFFFFF));
            m_relativeY += static_cast<std::int32_t>(static_cast<std::uint32_t>((lParam >> 32) & 0xFFFFFFFF));
        }
        return;
    case Msg::MouseWheel:
        // The high word is signed: 0xFF88 turns the value back by 120.
        m_state.scrollWheelValue += static_cast<std::int16_t>(HighWord(wParam));
        return;
    case Msg::LButtonDown:
        m_state.leftButton = true;
        break;
    case Msg::LButtonUp:
        m_state.leftButton = false;
        break;
    case Msg::RButtonDown:
        m_state.rightButton = true;
        break;
    case Msg::RButtonUp:
        m_state.rightButton = false;
        break;
    case Msg::MButtonDown:
        m_state.middleButton = true;
        break;
    case Msg::MButtonUp:
        m_state.middleButton = false;
        break;
    case Msg::XButtonDown:
    case Msg::XButtonUp:
    {
        const bool down = message == Msg::XButtonDown;
        if (HighWord(wParam) == XButton1) m_state.xButton1 = down;
        if (HighWord(wParam) == XButton2) m_state.xButton2 = down;
        break;
    }
    case Msg::MouseMove:
    case Msg::MouseHover:
        break;
    default:
        return;
    }
    // Reached by button, move and hover messages only; the wheel returned earlier, so its lParam
    // is not taken as a position.
    if (m_mode == MouseMode::Absolute)
    {
        m_state.x = pointX;
        m_state.y = pointY;
    }
}

MouseState Mouse::GetState()
{
    MouseState state = m_state;
    state.positionMode = m_mode;
    if (m_mode == MouseMode::Relative)
    {
        state.x = m_relativeX;
        state.y = m_relativeY;
        // A second call in the same frame reads no motion.
        m_relativeX = m_relativeY = 0;
    }
    return state;
}

void Mouse::SetMode(MouseMode mode)
{
    // Setting the same mode again keeps the motion gathered so far.
    if (mode == m_mode) return;
    m_mode = mode;
    m_relativeX = m_relativeY = 0;
    SetRelativeMouseMode(m_window, mode == MouseMode::Relative);
}

void ButtonStateTracker::Update(const MouseState& state)
{
    leftButton = Transition(state.leftButton, m_last.leftButton);
    middleButton = Transition(state.middleButton, m_last.middleButton);
    rightButton = Transition(state.rightButton, m_last.rightButton);
    xButton1 = Transition(state.xButton1, m_last.xButton1);
    xButton2 = Transition(state.xButton2, m_last.xButton2);
    m_last = state;
}
