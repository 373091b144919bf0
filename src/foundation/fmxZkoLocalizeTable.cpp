// The one constant table of the texts the components show: 8 languages x 40
// messages, language-major, UTF-8. Read-only; any thread.
#include "foundation/fmxZkoLocalizeTable.h"

namespace kelvora {

// Position alone binds a text to its language and id: [komlGerman][komm_dlg_Cancel] is
// "Abbrechen". The trailing comments are not checked by the compiler. A text left out shifts the
// later ones in its block up and leaves the last cell empty, still without an error; one too many
// fails to compile. A new message therefore needs a text at the same place in all 8 blocks, and a
// new language a full block in enumerator order. Keep the single %s in every kommAccessingCamera
// and komm_wcd_Caption text, since it marks where the caller's value goes.
const std::string_view KelvoraMessages[kKoxLanguageCount][kKoxMessageCount] = {
    // komlEnglish
    {
        "English",                     // kommEnglishLanguageName
        "English",                     // kommNativeLanguageName
        "Abort",                       // kommAbort
        "Aborting...",                 // kommAborting
        "Accessing camera at %s...",   // kommAccessingCamera
        "Sender sent:",                // kommSenderSent
        "Receiver received:",          // kommReceiverReceived
        "Camera received from host:",  // kommCameraReceived
        "No Video",                    // kommNoVideo
        "Web Camera",                  // kommWebCamera
        "Desktop",                     // kommDesktop
        "total",                       // kommTotal
        "OK",                          // komm_dlg_OK
        "Cancel",                      // komm_dlg_Cancel
        "Apply",                       // komm_dlg_Apply
        "&Default",                    // komm_dlg_Default
        "%s Properties",               // komm_wcd_Caption
        "Video Processing Amplifier",  // komm_wcd_VideoProcAmp
        "Camera Control",              // komm_wcd_CameraControl
        "Auto",                        // komm_wcd_Auto
        "&Pan:",                       // komm_wcd_Pan
        "&Tilt:",                      // komm_wcd_Tilt
        "&Roll:",                      // komm_wcd_Roll
        "&Zoom:",                      // komm_wcd_Zoom
        "&Exposure:",                  // komm_wcd_Exposure
        "&Aperture (iris):",           // komm_wcd_Iris
        "&Focus:",                     // komm_wcd_Focus
        "&Brightness:",                // komm_wcd_Brightness
        "&Contrast:",                  // komm_wcd_Contrast
        "&Hue:",                       // komm_wcd_Hue
        "&Saturation:",                // komm_wcd_Saturation
        "Shar&pness:",                 // komm_wcd_Sharpness
        "&Gamma:",                     // komm_wcd_Gamma
        "Color &enable",               // komm_wcd_ColorEnable
        "&White balance:",             // komm_wcd_WhiteBalance
        "&Backlight compensation:",    // komm_wcd_BacklightCompensation
        "&Gain:",                      // komm_wcd_Gain
        "Login",                       // komm_ld_Caption
        "&Username:",                  // komm_ld_Username
        "&Password:",                  // komm_ld_Password
    },
    // komlFrench
    {
        "French",                      // kommEnglishLanguageName
        "Français",                    // kommNativeLanguageName
        "Abandonner",                  // kommAbort
        "Abandon...",                  // kommAborting
        "Accès caméra à %s",           // kommAccessingCamera
        "L'envoyeur a envoyé:",        // kommSenderSent
        "Le receveur a reçu:",         // kommReceiverReceived
        "Caméra reçue de l'hôte:",     // kommCameraReceived
        "Aucune vidéo",                // kommNoVideo
        "Camera web",                  // kommWebCamera
        "Bureau",                      // kommDesktop
        "total",                       // kommTotal
        "OK",                          // komm_dlg_OK
        "Annuler",                     // komm_dlg_Cancel
        "Appliquer",                   // komm_dlg_Apply
        "Par &défaut",                 // komm_dlg_Default
        "Propriétés de %s",            // komm_wcd_Caption
        "Amp proc vidéo",              // komm_wcd_VideoProcAmp
        "Contrôle de la caméra",       // komm_wcd_CameraControl
        "Automatique",                 // komm_wcd_Auto
        "&Panoramique:",               // komm_wcd_Pan
        "&Inclinaison:",               // komm_wcd_Tilt
        "Pe&llicule:",                 // komm_wcd_Roll
        "&Zoom:",                      // komm_wcd_Zoom
        "&Exposition:",                // komm_wcd_Exposure
        "&Ouverture (Iris):",          // komm_wcd_Iris
        "&Mise au point:",             // komm_wcd_Focus
        "&Luminosité:",                // komm_wcd_Brightness
        "&Contraste:",                 // komm_wcd_Contrast
        "&Teinte:",                    // komm_wcd_Hue
        "&Saturation:",                // komm_wcd_Saturation
        "&Netteté:",                   // komm_wcd_Sharpness
        "Co&rrection gamma:",          // komm_wcd_Gamma
        "&Activer les couleurs",       // komm_wcd_ColorEnable
        "&Balance des blancs:",        // komm_wcd_WhiteBalance
        "C&ompensation contre-jour:",  // komm_wcd_BacklightCompensation
        "&Gain:",                      // komm_wcd_Gain
        "Connexion",                   // komm_ld_Caption
        "&Nom d'utilisateur:",         // komm_ld_Username
        "&Mot de passe:",              // komm_ld_Password
    },
    // komlGerman
    {
        "German",                                          // kommEnglishLanguageName
        "Deutsch",                                         // kommNativeLanguageName
        "Anhalten",                                        // kommAbort
        "Wird angehalten...",                              // kommAborting
        "Verbindung zur Kamera wird hergestellt (%s)...",  // kommAccessingCamera
        "Vom Sender gesendet:",                            // kommSenderSent
        "Vom Empfänger empfangen:",                        // kommReceiverReceived
        "Kamera hat vom Host erhalten:",                   // kommCameraReceived
        "Kein Video",                                      // kommNoVideo
        "Webcam",                                          // kommWebCamera
        "Desktop",                                         // kommDesktop
        "gesamt",                                          // kommTotal
        "OK",                                              // komm_dlg_OK
        "Abbrechen",                                       // komm_dlg_Cancel
        "Übernehmen",                                      // komm_dlg_Apply
        "&Standard",                                       // komm_dlg_Default
        "Eigenschaften von %s",                            // komm_wcd_Caption
        "Video-Proc-Verstärker",                           // komm_wcd_VideoProcAmp
        "Kamerasteuerung",                                 // komm_wcd_CameraControl
        "Autom.",                                          // komm_wcd_Auto
        "S&chwenkung:",                                    // komm_wcd_Pan
        "&Neigung:",                                       // komm_wcd_Tilt
        "&Rollen:",                                        // komm_wcd_Roll
        "&Zoom:",                                          // komm_wcd_Zoom
        "&Belichtung:",                                    // komm_wcd_Exposure
        "Ö&ffnungsgrad (Iris):",                           // komm_wcd_Iris
        "Fo&kus:",                                         // komm_wcd_Focus
        "&Helligkeit:",                                    // komm_wcd_Brightness
        "&Kontrast:",                                      // komm_wcd_Contrast
        "&Farbton:",                                       // komm_wcd_Hue
        "Sä&ttigung:",                                     // komm_wcd_Saturation
        "S&chärfe:",                                       // komm_wcd_Sharpness
        "&Gamma:",                                         // komm_wcd_Gamma
        "Fa&rbaktivierung",                                // komm_wcd_ColorEnable
        "&Weißabgleich:",                                  // komm_wcd_WhiteBalance
        "Hi&ntergrund:",                                   // komm_wcd_BacklightCompensation
        "&Verstärkung:",                                   // komm_wcd_Gain
        "Einloggen",                                       // komm_ld_Caption
        "&Benutzername:",                                  // komm_ld_Username
        "&Kennwort:",                                      // komm_ld_Password
    },
    // komlRussian
    {
        "Russian",                     // kommEnglishLanguageName
        "Русский",                     // kommNativeLanguageName
        "Отмена",                      // kommAbort
        "Завершение...",               // kommAborting
        "Соединение с камерой %s...",  // kommAccessingCamera
        "Передатчик послал:",          // kommSenderSent
        "Приёмник получил:",           // kommReceiverReceived
        "Камера получила:",            // kommCameraReceived
        "Нет видео",                   // kommNoVideo
        "Вебкамера",                   // kommWebCamera
        "Экран",                       // kommDesktop
        "всего",                       // kommTotal
        "ОК",                          // komm_dlg_OK
        "Отмена",                      // komm_dlg_Cancel
        "Применить",                   // komm_dlg_Apply
        "По умолчанию",                // komm_dlg_Default
        "Свойства: %s",                // komm_wcd_Caption
        "Усилитель видеопроцессора",   // komm_wcd_VideoProcAmp
        "Управление камерой",          // komm_wcd_CameraControl
        "Авто",                        // komm_wcd_Auto
        "&Сдвиг:",                     // komm_wcd_Pan
        "&Наклон:",                    // komm_wcd_Tilt
        "&Разворот:",                  // komm_wcd_Roll
        "&Масштаб:",                   // komm_wcd_Zoom
        "&Выдержка:",                  // komm_wcd_Exposure
        "&Диафрагма:",                 // komm_wcd_Iris
        "&Фокус:",                     // komm_wcd_Focus
        "&Яркость:",                   // komm_wcd_Brightness
        "&Контрастность:",             // komm_wcd_Contrast
        "&Оттенок:",                   // komm_wcd_Hue
        "&Насыщенность:",              // komm_wcd_Saturation
        "&Чёткость:",                  // komm_wcd_Sharpness
        "&Гамма:",                     // komm_wcd_Gamma
        "&Цветность",                  // komm_wcd_ColorEnable
        "&Баланс белого:",             // komm_wcd_WhiteBalance
        "&Съёмка против света:",       // komm_wcd_BacklightCompensation
        "&Усиление:",                  // komm_wcd_Gain
        "Доступ",                      // komm_ld_Caption
        "&Имя пользователя:",          // komm_ld_Username
        "&Пароль:",                    // komm_ld_Password
    },
    // komlSpanish
    {
        "Spanish",                           // kommEnglishLanguageName
        "Español",                           // kommNativeLanguageName
        "Detener",                           // kommAbort
        "Deteniendo...",                     // kommAborting
        "Conectando a %s...",                // kommAccessingCamera
        "El emisor envió:",                  // kommSenderSent
        "El receptor recibió:",              // kommReceiverReceived
        "La cámara recibió del servidor:",   // kommCameraReceived
        "No hay vídeo",                      // kommNoVideo
        "Webcam",                            // kommWebCamera
        "Escritorio",                        // kommDesktop
        "total",                             // kommTotal
        "Aceptar",                           // komm_dlg_OK
        "Cancelar",                          // komm_dlg_Cancel
        "Aplicar",                           // komm_dlg_Apply
        "&Predeterminado",                   // komm_dlg_Default
        "Propiedades de %s",                 // komm_wcd_Caption
        "Amplificador procesador de vídeo",  // komm_wcd_VideoProcAmp
        "Control de la cámara",              // komm_wcd_CameraControl
        "Auto",                              // komm_wcd_Auto
        "&Panorámica:",                      // komm_wcd_Pan
        "&Inclinación:",                     // komm_wcd_Tilt
        "Ro&tación:",                        // komm_wcd_Roll
        "&Zoom:",                            // komm_wcd_Zoom
        "&Exposición:",                      // komm_wcd_Exposure
        "&Abertura (diafragma):",            // komm_wcd_Iris
        "&Foco:",                            // komm_wcd_Focus
        "&Brillo:",                          // komm_wcd_Brightness
        "&Contraste:",                       // komm_wcd_Contrast
        "&Matiz:",                           // komm_wcd_Hue
        "&Saturación:",                      // komm_wcd_Saturation
        "&Nitidez:",                         // komm_wcd_Sharpness
        "G&amma:",                           // komm_wcd_Gamma
        "Habilitar color",                   // komm_wcd_ColorEnable
        "Ba&lance de blanco:",               // komm_wcd_WhiteBalance
        "C&omp. de luz de fondo:",           // komm_wcd_BacklightCompensation
        "&Ganancia:",                        // komm_wcd_Gain
        "Autenticación",                     // komm_ld_Caption
        "&Nombre de usuario:",               // komm_ld_Username
        "&Contraseña:",                      // komm_ld_Password
    },
    // komlPortugueseBr
    {
        "Portuguese (Brazilian)",    // kommEnglishLanguageName
        "Português (Brasileiro)",    // kommNativeLanguageName
        "Anular",                    // kommAbort
        "Anulando...",               // kommAborting
        "Conectando câmera %s...",   // kommAccessingCamera
        "Remetente enviou:",         // kommSenderSent
        "Receptor recebeu:",         // kommReceiverReceived
        "Câmera recebeu do host:",   // kommCameraReceived
        "Sem vídeo",                 // kommNoVideo
        "Web cam",                   // kommWebCamera
        "Desktop",                   // kommDesktop
        "total",                     // kommTotal
        "OK",                        // komm_dlg_OK
        "Cancelar",                  // komm_dlg_Cancel
        "Aplicar",                   // komm_dlg_Apply
        "&Padrão",                   // komm_dlg_Default
        "Propriedades de %s",        // komm_wcd_Caption
        "Vídeo Proc Amp",            // komm_wcd_VideoProcAmp
        "Controle da câmera",        // komm_wcd_CameraControl
        "Autom.",                    // komm_wcd_Auto
        "Pa&norâmica:",              // komm_wcd_Pan
        "&Inclinação:",              // komm_wcd_Tilt
        "&Rotação:",                 // komm_wcd_Roll
        "&Zoom:",                    // komm_wcd_Zoom
        "&Exposição à luz:",         // komm_wcd_Exposure
        "&Diafragma (Íris):",        // komm_wcd_Iris
        "&Foco:",                    // komm_wcd_Focus
        "&Brilho:",                  // komm_wcd_Brightness
        "&Contraste:",               // komm_wcd_Contrast
        "&Matiz:",                   // komm_wcd_Hue
        "&Saturação:",               // komm_wcd_Saturation
        "&Nitidez:",                 // komm_wcd_Sharpness
        "&Gama:",                    // komm_wcd_Gamma
        "&Ativar cor",               // komm_wcd_ColorEnable
        "Pr&oporção de branco:",     // komm_wcd_WhiteBalance
        "Comp. &luz de fundo:",      // komm_wcd_BacklightCompensation
        "&Ganho:",                   // komm_wcd_Gain
        "Autenticação obrigatória",  // komm_ld_Caption
        "&Nome de usuário:",         // komm_ld_Username
        "&Senha:",                   // komm_ld_Password
    },
    // komlChineseSimplified
    {
        "Simplified Chinese",       // kommEnglishLanguageName
        "简体中文",                 // kommNativeLanguageName
        "中止",                     // kommAbort
        "正在中止...",              // kommAborting
        "正在访问%s处的摄像机...",  // kommAccessingCamera
        "发送端已发出数:",          // kommSenderSent
        "接收端已接收数:",          // kommReceiverReceived
        "从主机接收来的摄像机:",    // kommCameraReceived
        "无视频",                   // kommNoVideo
        "网络摄像头",               // kommWebCamera
        "桌面",                     // kommDesktop
        "总数",                     // kommTotal
        "确定",                     // komm_dlg_OK
        "取消",                     // komm_dlg_Cancel
        "应用",                     // komm_dlg_Apply
        "默认值",                   // komm_dlg_Default
        "%s 属性",                  // komm_wcd_Caption
        "视频 Proc Amp",            // komm_wcd_VideoProcAmp
        "照相机控制",               // komm_wcd_CameraControl
        "自动",                     // komm_wcd_Auto
        "全景(&P)",                 // komm_wcd_Pan
        "倾斜(&T)",                 // komm_wcd_Tilt
        "滚动(&R)",                 // komm_wcd_Roll
        "缩放(&Z)",                 // komm_wcd_Zoom
        "曝光(&E)",                 // komm_wcd_Exposure
        "光圈(&A) (十字光栅)",      // komm_wcd_Iris
        "焦点(&F)",                 // komm_wcd_Focus
        "亮度(&B)",                 // komm_wcd_Brightness
        "对比度(&C)",               // komm_wcd_Contrast
        "色调(&H)",                 // komm_wcd_Hue
        "饱和度(&S)",               // komm_wcd_Saturation
        "清晰度(&P)",               // komm_wcd_Sharpness
        "伽玛(&G)",                 // komm_wcd_Gamma
        "启用颜色(&E)",             // komm_wcd_ColorEnable
        "白平衡(&W)",               // komm_wcd_WhiteBalance
        "逆光对比(&B)",             // komm_wcd_BacklightCompensation
        "增益(&G)",                 // komm_wcd_Gain
        "登录",                     // komm_ld_Caption
        "用户名(&U)",               // komm_ld_Username
        "密码(&P)",                 // komm_ld_Password
    },
    // komlChineseTraditional
    {
        "Traditional Chinese",      // kommEnglishLanguageName
        "繁體中文",                 // kommNativeLanguageName
        "中止",                     // kommAbort
        "正在中止...",              // kommAborting
        "正在訪問%s處的攝像機...",  // kommAccessingCamera
        "發送端已發出數:",          // kommSenderSent
        "接收端已接收數:",          // kommReceiverReceived
        "從主機接收來的攝像機:",    // kommCameraReceived
        "無視頻",                   // kommNoVideo
        "網路攝像頭",               // kommWebCamera
        "桌面",                     // kommDesktop
        "總數",                     // kommTotal
        "確定",                     // komm_dlg_OK
        "取消",                     // komm_dlg_Cancel
        "套用",                     // komm_dlg_Apply
        "預設值(&D)",               // komm_dlg_Default
        "%s - 內容",                // komm_wcd_Caption
        "視訊 Proc Amp",            // komm_wcd_VideoProcAmp
        "相機控制",                 // komm_wcd_CameraControl
        "自動",                     // komm_wcd_Auto
        "取景位置調整(&P)",         // komm_wcd_Pan
        "傾斜(&T)",                 // komm_wcd_Tilt
        "捲動速度(&R)",             // komm_wcd_Roll
        "縮放(&Z)",                 // komm_wcd_Zoom
        "曝光度(&E)",               // komm_wcd_Exposure
        "鏡徑(&A) (光圈)",          // komm_wcd_Iris
        "焦距(&F)",                 // komm_wcd_Focus
        "亮度(&B)",                 // komm_wcd_Brightness
        "對比(&C)",                 // komm_wcd_Contrast
        "色調(&H)",                 // komm_wcd_Hue
        "飽和度(&S)",               // komm_wcd_Saturation
        "清晰度(&P)",               // komm_wcd_Sharpness
        "色差補正(&G)",             // komm_wcd_Gamma
        "啟用色彩(&E)",             // komm_wcd_ColorEnable
        "白平衡(&W)",               // komm_wcd_WhiteBalance
        "背光補償(&B)",             // komm_wcd_BacklightCompensation
        "增益(&G)",                 // komm_wcd_Gain
        "登錄",                     // komm_ld_Caption
        "用戶名(&U)",               // komm_ld_Username
        "密碼(&P):",                // komm_ld_Password
    },
};

}  // namespace kelvora
